// The page's entry: state, actions and view joined, then the first load.

import { createStore, initialState } from './state.js';
import { createActions } from './actions.js';
import { createView } from './view.js';
import { lifecycleState, createLifecycleActions, createLifecycleView } from './lifecycle.js';
import { createStatusView } from './status.js';

const store = createStore({ ...initialState(), ...lifecycleState() });
const base = createActions(store);
const lifecycle = createLifecycleActions(store, base);
const actions = { ...base, ...lifecycle };
const render = createView(actions);
const renderLifecycle = createLifecycleView(actions);
const renderStatus = createStatusView(actions);
store.onRender(render);
store.onRender(renderLifecycle);
store.onRender(renderStatus);
render(store.state);
renderLifecycle(store.state);
renderStatus(store.state);
// What to say and do at start needs the loaded settings (mode, credentials).
actions.load().then(lifecycle.loadLaunch);
