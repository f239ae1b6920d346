# cmake -DSOURCE=<folder with package.json and package-lock.json>
#       -DDEST=<folder> -DNPM=<npm> -P npm_ci.cmake
#
# Installs the locked packages into DEST/node_modules with `npm ci`, unless
# the lock file is the same as at the last install.
file(MAKE_DIRECTORY ${DEST})
file(SHA256 ${SOURCE}/package-lock.json want)
set(stamp ${DEST}/node_modules/.zumi-lock-sha256)
if(EXISTS ${stamp})
  file(READ ${stamp} have)
  if(have STREQUAL want)
    return()
  endif()
endif()
configure_file(${SOURCE}/package.json ${DEST}/package.json COPYONLY)
configure_file(${SOURCE}/package-lock.json ${DEST}/package-lock.json COPYONLY)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts --prefer-offline
                WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DEST}")
endif()
file(WRITE ${stamp} ${want})
