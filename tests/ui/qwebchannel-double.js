// Stands in for the desktop shell's qwebchannel.js in the page tests. It
// publishes the same "norvelle" object (invoke, pickFolder, replied, event),
// records every call, answers the ones the test scripted and holds the rest
// until the test answers them through window.__bridge.
//
// The test passes its script in window.__bridgeScript before the page loads:
//   { answers: { command: { ok, payload } | "hold" }, log: [...] }
// Commands without a scripted answer succeed: the four load commands with a
// stopped, empty program without FTPS, the connection test as one over
// plain FTP, every other command with null.
(function () {
  'use strict';

  const DEFAULT_ANSWERS = {
    get_status: {
      ok: true,
      payload: {
        server_status: 'stopped', dest_folder: '/home/photo/Pictures', port: 2121,
        local_ip: '192.168.1.20', ftp_username: '', auth_enabled: false,
        ftps_mode: 'off', certificate_fingerprint: null,
      },
    },
    load_password: { ok: true, payload: '' },
    get_forward_settings: {
      ok: true,
      payload: {
        forward_enabled: false, forward_ip: '', forward_port: 2121, forward_username: '',
        mode: 'ftp_mode', hot_folder: '', forward_tls: 'off', forward_tls_fingerprint: '',
      },
    },
    get_forward_password: { ok: true, payload: '' },
    test_forward_connection: { ok: true, payload: { tls: false, fingerprint: null, unconfirmed: false } },
    pickFolder: { ok: true, payload: null },
  };

  const script = window.__bridgeScript || {};
  const answers = Object.assign({}, DEFAULT_ANSWERS, script.answers || {});
  const calls = [];
  const replied = [];
  const events = [];

  function signal(handlers) {
    return {
      connect(fn) { handlers.push(fn); },
      disconnect(fn) {
        const at = handlers.indexOf(fn);
        if (at >= 0) handlers.splice(at, 1);
      },
    };
  }

  // Answers arrive in a later task, as they do over the real channel.
  function reply(id, ok, payload) {
    const call = calls.find((c) => c.id === id);
    if (!call) throw new Error(`no call with id ${id}`);
    if (call.answered) throw new Error(`call ${id} (${call.command}) answered twice`);
    call.answered = true;
    const json = JSON.stringify(payload === undefined ? null : payload);
    setTimeout(() => { for (const fn of replied.slice()) fn(id, ok, json); }, 0);
  }

  function record(id, command, args) {
    const call = { id, command, args, answered: false };
    calls.push(call);
    const answer = answers[command] || { ok: true, payload: null };
    if (answer !== 'hold') reply(id, answer.ok, answer.payload);
  }

  const shell = {
    invoke(id, command, argsJson) {
      if (typeof id !== 'number' || typeof command !== 'string' || typeof argsJson !== 'string') {
        throw new Error(`invoke(${typeof id}, ${typeof command}, ${typeof argsJson})`);
      }
      record(id, command, JSON.parse(argsJson));
    },
    pickFolder(id) {
      record(id, 'pickFolder', null);
    },
    replied: signal(replied),
    event: signal(events),
  };

  // { noShell: true }: a page opened outside the program, with no channel.
  if (!script.noShell) {
    window.qt = { webChannelTransport: { send() {}, onmessage: null } };
    window.QWebChannel = function QWebChannel(transport, initialised) {
      if (transport !== window.qt.webChannelTransport) throw new Error('unexpected transport');
      this.objects = { norvelle: shell };
      setTimeout(() => initialised(this), 0);
    };
  }

  window.__bridge = {
    calls,
    reply,
    answer(command, answer) { answers[command] = answer; },
    emit(name, payload) {
      const json = JSON.stringify(payload === undefined ? null : payload);
      for (const fn of events.slice()) fn(name, json);
    },
    listenerCount: () => ({ replied: replied.length, event: events.length }),
  };
}());
