// The page's entry: state, actions and view joined, then the first load.

import { createStore } from './state.js';
import { createActions } from './actions.js';
import { createView } from './view.js';
import { createStatusView } from './status.js';

const store = createStore();
const actions = createActions(store);
const render = createView(actions);
const renderStatus = createStatusView(actions);
store.onRender(render);
store.onRender(renderStatus);
render(store.state);
renderStatus(store.state);
actions.load();
