// The page's entry: state, actions and view joined, then the first load.

import { createStore, initialState } from './state.js';
import { createActions } from './actions.js';
import { createView } from './view.js';
import { lifecycleState, createLifecycleActions, createLifecycleView } from './lifecycle.js';
import { createStatusView } from './status.js';
import { camerasState, createCamerasActions, createCamerasView } from './cameras.js';

const store = createStore({ ...initialState(), ...lifecycleState(), ...camerasState() });
const base = createActions(store);
const lifecycle = createLifecycleActions(store, base);
const cameras = createCamerasActions(store);
const actions = { ...base, ...lifecycle, ...cameras };
const render = createView(actions);
const renderLifecycle = createLifecycleView(actions);
const renderStatus = createStatusView(actions);
const renderCameras = createCamerasView(actions);
store.onRender(render);
store.onRender(renderLifecycle);
store.onRender(renderStatus);
store.onRender(renderCameras);
render(store.state);
renderLifecycle(store.state);
renderStatus(store.state);
renderCameras(store.state);
// What to say and do at start needs the loaded settings (mode, credentials).
actions.load().then(lifecycle.loadLaunch);
// The cameras connected now, and the addresses read again while the window is shown.
cameras.startCameras();
