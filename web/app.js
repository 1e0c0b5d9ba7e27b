'use strict';
// The remote page: a touchpad, buttons, keys and a text field that speak the server's wire
// protocol over a WebSocket, one frame per binary message.

const MOUSE_MOVE = 1, MOUSE_CLICK = 2, MOUSE_SCROLL = 3, KEYBOARD = 4, INPUT_TEXT = 5,
  INPUT_GET = 6, MOUSE_STOP = 8, AUTHORIZE = 10, HEARTBEAT = 11, SESSION_OPTION = 12;
const PRESS = 0, RELEASE = 1, CLICK = 2;
const KEYS = {
  backspace: 0xE220, tab: 0xE221, return: 0xE222, escape: 0xE223,
  left: 0xE234, up: 0xE235, right: 0xE236, down: 0xE237,
};
for (let f = 1; f <= 12; ++f) KEYS['f' + f] = 0xE300 + f - 1;

// ---- MessagePack: what the protocol's bodies use ----

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8', { fatal: false });

function mpEncode(value, out) {
  if (Array.isArray(value)) {
    if (value.length < 16) out.push(0x90 | value.length);
    else out.push(0xdc, value.length >> 8, value.length & 0xff);
    for (const item of value) mpEncode(item, out);
  } else if (typeof value === 'string') {
    const bytes = utf8.encode(value);
    const n = bytes.length;
    if (n < 32) out.push(0xa0 | n);
    else if (n < 256) out.push(0xd9, n);
    else if (n < 65536) out.push(0xda, n >> 8, n & 0xff);
    else out.push(0xdb, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    for (const b of bytes) out.push(b);
  } else if (value instanceof Float32Array) {
    const view = new DataView(new ArrayBuffer(4));
    view.setFloat32(0, value[0]);
    out.push(0xca, ...new Uint8Array(view.buffer));
  } else if (Number.isInteger(value)) {
    if (value >= 0 && value < 128) out.push(value);
    else if (value < 0 && value >= -32) out.push(value & 0xff);
    else {
      const view = new DataView(new ArrayBuffer(4));
      if (value >= 0) {
        view.setUint32(0, value);
        out.push(0xce);
      } else {
        view.setInt32(0, value);
        out.push(0xd2);
      }
      out.push(...new Uint8Array(view.buffer));
    }
  } else {
    throw new Error('cannot encode ' + value);
  }
  return out;
}

function mpDecode(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  const str = (n) => {
    const s = fromUtf8.decode(bytes.subarray(at, at + n));
    at += n;
    return s;
  };
  const list = (n) => {
    const items = [];
    for (let i = 0; i < n; ++i) items.push(next());
    return items;
  };
  const map = (n) => {
    const m = {};
    for (let i = 0; i < n; ++i) m[next()] = next();
    return m;
  };
  function next() {
    const t = bytes[at++];
    if (t === undefined) throw new Error('short');
    if (t < 0x80) return t;
    if (t >= 0xe0) return t - 256;
    if ((t & 0xe0) === 0xa0) return str(t & 0x1f);
    if ((t & 0xf0) === 0x90) return list(t & 0x0f);
    if ((t & 0xf0) === 0x80) return map(t & 0x0f);
    let v;
    switch (t) {
      case 0xc0: return null;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xcc: return bytes[at++];
      case 0xcd: v = view.getUint16(at); at += 2; return v;
      case 0xce: v = view.getUint32(at); at += 4; return v;
      case 0xcf: v = Number(view.getBigUint64(at)); at += 8; return v;
      case 0xd0: v = view.getInt8(at); at += 1; return v;
      case 0xd1: v = view.getInt16(at); at += 2; return v;
      case 0xd2: v = view.getInt32(at); at += 4; return v;
      case 0xd3: v = Number(view.getBigInt64(at)); at += 8; return v;
      case 0xca: v = view.getFloat32(at); at += 4; return v;
      case 0xcb: v = view.getFloat64(at); at += 8; return v;
      case 0xd9: return str(bytes[at++]);
      case 0xda: v = view.getUint16(at); at += 2; return str(v);
      case 0xdb: v = view.getUint32(at); at += 4; return str(v);
      case 0xc4: v = bytes[at++]; at += v; return bytes.subarray(at - v, at);
      case 0xdc: v = view.getUint16(at); at += 2; return list(v);
      case 0xdd: v = view.getUint32(at); at += 4; return list(v);
      case 0xde: v = view.getUint16(at); at += 2; return map(v);
      case 0xdf: v = view.getUint32(at); at += 4; return map(v);
      default: throw new Error('type ' + t);
    }
  }
  return next();
}

// ---- frames ----

// [total size][header size][header [uid, type, kind, index]][body]
function encodeFrame(uid, type, index, body) {
  const header = mpEncode([uid, type, 1, index], []);
  const payload = body === undefined ? [] : mpEncode(body, []);
  const frame = new Uint8Array(8 + header.length + payload.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, frame.length - 4);
  view.setUint32(4, header.length);
  frame.set(header, 8);
  frame.set(payload, 8 + header.length);
  return frame;
}

function decodeFrames(data, onFrame) {
  const bytes = new Uint8Array(data);
  const view = new DataView(bytes.buffer);
  let at = 0;
  while (at + 8 <= bytes.length) {
    const total = view.getUint32(at), headerSize = view.getUint32(at + 4);
    const end = at + 4 + total;
    if (end > bytes.length || 8 + headerSize > 4 + total) break;
    const header = mpDecode(bytes.subarray(at + 8, at + 8 + headerSize));
    const body = end > at + 8 + headerSize ? bytes.subarray(at + 8 + headerSize, end) : null;
    onFrame({ uid: header[0], type: header[1], kind: header[2], index: header[3], body });
    at = end;
  }
}

// ---- the connection ----

const statusLine = document.getElementById('status');
const STATES = {
  connecting: 'Connecting…',
  waiting: 'Waiting for approval on the computer…',
  connected: 'Connected',
  unavailable: 'Connected, but input is unavailable on the desktop',
  refused: 'Refused by the computer',
};

function setStatus(state, detail) {
  statusLine.dataset.state = state;
  statusLine.textContent = STATES[state] + (detail ? ' (' + detail + ')' : '');
}

const link = {
  socket: null,
  uid: 0,
  index: 0,
  ready: false,
  retry: 500,
  lastAnswer: 0,
  input: '',
};

function send(type, body, ordered = true) {
  if (!link.socket || link.socket.readyState !== WebSocket.OPEN) return false;
  if (!link.ready && type !== AUTHORIZE && type !== HEARTBEAT) return false;
  const index = ordered ? ++link.index : 0;
  link.socket.send(encodeFrame(link.uid, type, index, body));
  return true;
}

function showConnected() {
  const unavailable = link.input.startsWith('unavailable');
  setStatus(unavailable ? 'unavailable' : 'connected');
}

function onFrame(frame) {
  link.lastAnswer = Date.now();
  if (frame.type === AUTHORIZE) {
    const answer = frame.body ? mpDecode(frame.body) : [];
    if (!answer[0]) {
      setStatus('waiting');
      link.socket.close();
      return;
    }
    link.uid = answer[2];
    link.ready = true;
    link.retry = 500;
    sendScale();
    showConnected();
  } else if (frame.type === INPUT_GET) {
    const text = frame.body ? mpDecode(frame.body) : '';
    captured.value = typeof text === 'string' ? text : '';
    copyButton.disabled = captured.value === '';
  }
}

// Asks the server whether this browser may connect; it raises the approval request when not.
async function pageState() {
  const reply = await fetch('state', { cache: 'no-store', credentials: 'same-origin' });
  if (!reply.ok) throw new Error('HTTP ' + reply.status);
  return reply.json();
}

async function connect() {
  link.ready = false;
  link.index = 0;
  link.uid = 0;
  let state;
  try {
    state = await pageState();
  } catch (e) {
    setStatus('connecting');
    return reconnect();
  }
  link.input = state.input || '';
  if (!state.paired) {
    setStatus(state.denied ? 'refused' : 'waiting');
    setTimeout(connect, 1500);
    return;
  }
  setStatus('connecting');
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  link.socket = socket;
  socket.onopen = () => {
    link.lastAnswer = Date.now();
    send(AUTHORIZE, [1, 2], false);
  };
  socket.onmessage = (m) => decodeFrames(m.data, onFrame);
  socket.onclose = () => {
    if (link.socket !== socket) return;
    link.socket = null;
    link.ready = false;
    if (statusLine.dataset.state !== 'waiting') setStatus('connecting');
    reconnect();
  };
}

function reconnect() {
  setTimeout(connect, link.retry);
  link.retry = Math.min(link.retry * 2, 8000);
}

// A heartbeat every few seconds; a link that stays silent is given up and opened anew.
setInterval(() => {
  if (!link.ready) return;
  if (Date.now() - link.lastAnswer > 15000) {
    link.socket.close();
    return;
  }
  send(HEARTBEAT, undefined, false);
}, 5000);

// ---- the touchpad ----

const pad = document.getElementById('touchpad');
const TAP_MS = 250, TAP_SLOP = 8, HOLD_MS = 450, SCROLL_STEP = 24;
const touches = new Map(); // pointerId -> {x, y, startX, startY}
const gesture = {
  start: 0,       // time the first finger went down
  maxFingers: 0,  // most fingers down at once in this gesture
  moved: false,   // some finger went beyond the tap slop
  dragging: false,
  holdTimer: 0,
  scrollY: 0,
  scrollX: 0,
};

function fingerMoved(t) {
  return Math.abs(t.x - t.startX) > TAP_SLOP || Math.abs(t.y - t.startY) > TAP_SLOP;
}

pad.addEventListener('pointerdown', (e) => {
  pad.setPointerCapture(e.pointerId);
  if (touches.size === 0) {
    gesture.start = performance.now();
    gesture.maxFingers = 0;
    gesture.moved = false;
    gesture.scrollX = gesture.scrollY = 0;
    clearTimeout(gesture.holdTimer);
    // Holding one finger still starts a drag: the left button goes down until it lifts.
    gesture.holdTimer = setTimeout(() => {
      if (touches.size === 1 && !gesture.moved && gesture.maxFingers === 1) {
        gesture.dragging = true;
        send(MOUSE_CLICK, [0, PRESS]);
        pad.classList.add('active');
      }
    }, HOLD_MS);
  }
  touches.set(e.pointerId, { x: e.clientX, y: e.clientY, startX: e.clientX, startY: e.clientY });
  gesture.maxFingers = Math.max(gesture.maxFingers, touches.size);
  e.preventDefault();
});

pad.addEventListener('pointermove', (e) => {
  const t = touches.get(e.pointerId);
  if (!t) return;
  const dx = e.clientX - t.x, dy = e.clientY - t.y;
  t.x = e.clientX;
  t.y = e.clientY;
  if (fingerMoved(t)) gesture.moved = true;
  if (touches.size === 1 && gesture.maxFingers === 1) {
    if (dx || dy) send(MOUSE_MOVE, [Math.round(dx * 100), Math.round(dy * 100)]);
  } else if (touches.size === 2) {
    // Two fingers scroll: each moves half of the distance the pair travels.
    gesture.scrollY += dy / 2;
    gesture.scrollX += dx / 2;
    while (Math.abs(gesture.scrollY) >= SCROLL_STEP) {
      const up = gesture.scrollY > 0; // fingers moving down pull the content down
      send(MOUSE_SCROLL, [1, up ? 0 : 1]);
      gesture.scrollY -= up ? SCROLL_STEP : -SCROLL_STEP;
    }
    while (Math.abs(gesture.scrollX) >= SCROLL_STEP) {
      const left = gesture.scrollX > 0;
      send(MOUSE_SCROLL, [1, left ? 2 : 3]);
      gesture.scrollX -= left ? SCROLL_STEP : -SCROLL_STEP;
    }
  }
  e.preventDefault();
});

function liftFinger(e) {
  if (!touches.delete(e.pointerId)) return;
  if (touches.size > 0) return;
  clearTimeout(gesture.holdTimer);
  const quick = performance.now() - gesture.start < TAP_MS;
  if (gesture.dragging) {
    gesture.dragging = false;
    send(MOUSE_CLICK, [0, RELEASE]);
    pad.classList.remove('active');
  } else if (quick && !gesture.moved && e.type === 'pointerup') {
    send(MOUSE_CLICK, [gesture.maxFingers >= 2 ? 1 : 0, CLICK]);
  } else if (gesture.maxFingers === 1) {
    send(MOUSE_STOP, undefined);
  }
}
pad.addEventListener('pointerup', liftFinger);
pad.addEventListener('pointercancel', liftFinger);
pad.addEventListener('contextmenu', (e) => e.preventDefault());

// ---- buttons and keys ----

for (const button of document.querySelectorAll('button.mouse')) {
  const which = Number(button.dataset.button);
  button.addEventListener('pointerdown', (e) => {
    button.setPointerCapture(e.pointerId);
    send(MOUSE_CLICK, [which, PRESS]);
  });
  const up = () => send(MOUSE_CLICK, [which, RELEASE]);
  button.addEventListener('pointerup', up);
  button.addEventListener('pointercancel', up);
  button.addEventListener('contextmenu', (e) => e.preventDefault());
}

let modifiers = 0;
for (const button of document.querySelectorAll('#keys button')) {
  button.addEventListener('click', () => {
    if (button.dataset.mod) {
      modifiers ^= Number(button.dataset.mod);
      button.setAttribute('aria-pressed', String((modifiers & Number(button.dataset.mod)) !== 0));
      return;
    }
    send(KEYBOARD, [KEYS[button.dataset.key], CLICK, modifiers]);
    // A modifier holds for one key, as on a phone's keyboard.
    modifiers = 0;
    for (const m of document.querySelectorAll('#keys .mod')) m.setAttribute('aria-pressed', 'false');
  });
}

const textField = document.getElementById('text');
document.getElementById('type').addEventListener('submit', (e) => {
  e.preventDefault();
  if (textField.value !== '' && send(INPUT_TEXT, textField.value)) textField.value = '';
});

const captured = document.getElementById('captured');
const copyButton = document.getElementById('copy');
document.getElementById('get').addEventListener('click', () => send(INPUT_GET, undefined));
copyButton.addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(captured.value);
  } catch (e) {
    // Pages on plain http have no clipboard API: copy the selection instead.
    captured.select();
    document.execCommand('copy');
  }
});

// ---- pointer speed ----

const scale = document.getElementById('scale');
const scaleValue = document.getElementById('scale-value');
scale.value = localStorage.getItem('pointer-scale') || '1';
function sendScale() {
  scaleValue.textContent = scale.value + '×';
  send(SESSION_OPTION, [new Float32Array([Number(scale.value)])]);
}
scale.addEventListener('input', () => {
  localStorage.setItem('pointer-scale', scale.value);
  sendScale();
});
scaleValue.textContent = scale.value + '×';

connect();
