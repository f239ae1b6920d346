// The page's state, in one place. Views read it and are rendered again,
// explicitly, when a part they watch changes; nothing else keeps state of
// its own but the DOM that the views build from it.

export class Store {
  constructor(state) {
    this.state = state;
    this.views = [];
  }

  // `render(state)` runs after every change of one of `parts`.
  watch(parts, render) {
    this.views.push({ parts: new Set(parts), render });
  }

  // Replaces the members of `patch` and renders the views watching them.
  set(patch) {
    Object.assign(this.state, patch);
    this.changed(...Object.keys(patch));
  }

  // Renders the views of `parts` after a change made in place (a member of
  // a Set or Map of the state).
  changed(...parts) {
    for (const view of this.views) {
      if (parts.some((p) => view.parts.has(p))) view.render(this.state);
    }
  }
}
