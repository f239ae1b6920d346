# The subsystems, lowest layer first. Data flows one way: a library depends
# only on the ones listed before it.
zumi_subsystem(util DEPS nlohmann_json::nlohmann_json ${ZUMI_FMT} Threads::Threads ${CMAKE_DL_LIBS})
# libcurl is opened on first use (util/libcurl.h): only its headers here.
target_include_directories(zumi_util PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
zumi_subsystem(bus DEPS zumi_util)
# The parameter description of a tool, shared by the tools, the model client
# and the configuration.
zumi_subsystem(schema DEPS zumi_util)
zumi_subsystem(db DEPS zumi_util ${ZUMI_SQLITE})
zumi_subsystem(session DEPS zumi_db zumi_util)
# Code search: each work folder's index in an SQLite FTS5 database of its own.
zumi_subsystem(codesearch DEPS zumi_db zumi_util)
# Confinement of the model's commands: Landlock and a seccomp filter.
zumi_subsystem(sandbox DEPS zumi_util ${ZUMI_SECCOMP})
zumi_subsystem(tools DEPS zumi_sandbox zumi_schema zumi_codesearch zumi_util ${ZUMI_RE2})
zumi_subsystem(llm DEPS zumi_schema zumi_util)
zumi_subsystem(config DEPS zumi_sandbox zumi_schema zumi_util)
zumi_subsystem(direct DEPS zumi_util)
# MCP client: the tools of Model Context Protocol servers, over a child
# process's standard streams or Streamable HTTP.
zumi_subsystem(mcp DEPS zumi_tools zumi_schema zumi_util)
target_include_directories(zumi_mcp PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# The engine: one run of a session, from its prompt to an answer.
zumi_subsystem(agent DEPS zumi_direct zumi_codesearch zumi_config zumi_llm zumi_tools zumi_sandbox zumi_schema zumi_session zumi_db zumi_bus zumi_util)
# What both faces do through one layer: open everything a run needs for one
# home folder (app/startup.h), and the operations on sessions and runs.
zumi_subsystem(app DEPS zumi_agent zumi_mcp zumi_direct zumi_codesearch zumi_config zumi_llm zumi_tools zumi_sandbox zumi_schema zumi_session zumi_db zumi_bus zumi_util)
# The web server's HTTP transport: Boost.Beast and Asio, header-only; zlib
# compresses its answers.
find_package(Boost 1.74 REQUIRED)
zumi_subsystem(server DEPS zumi_app zumi_mcp zumi_agent zumi_config zumi_llm zumi_session zumi_db zumi_bus zumi_util Boost::headers ${ZUMI_ZLIB})
include(cmake/web_assets.cmake)
zumi_subsystem(cli DEPS zumi_server zumi_app zumi_mcp zumi_agent zumi_config zumi_llm zumi_session zumi_db zumi_bus zumi_util)

# The core library: every subsystem joined, what the executable links.
add_library(zumi_core INTERFACE)
target_link_libraries(zumi_core INTERFACE zumi_cli zumi_server zumi_app zumi_agent zumi_mcp zumi_direct
  zumi_codesearch zumi_config zumi_llm zumi_tools zumi_sandbox zumi_schema zumi_session zumi_db zumi_bus zumi_util)
