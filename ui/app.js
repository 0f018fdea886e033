// The page's entry: state, actions and view joined, then the first load.

import { createStore } from './state.js';
import { createActions } from './actions.js';
import { createView } from './view.js';

const store = createStore();
const actions = createActions(store);
const render = createView(actions);
store.onRender(render);
render(store.state);
actions.load();
