// Drives the web page in Debian's headless chromium for the end-to-end tests: reads one command
// a line on standard input and answers each with one JSON line on standard output.
//
//   open URL [light|dark]   a new browser context (360x780, touch) on the page
//   state                   {"state": data-state of the status line}
//   wait-state STATE        waits (10 s at most) until the status line is in that state
//   swipe X0 Y0 X1 Y1 N     one finger from (X0, Y0) to (X1, Y1) in N moves 80 ms apart
//   tap X Y | tap2 X Y      a tap with one finger, or with two side by side
//   scroll2 X Y DY N        two fingers side by side moving DY pixels in N moves
//   type TEXT               the text field gets TEXT (the rest of the line) and is sent
//   key NAME                the key row's button of that key
//   get                     INPUT_GET; {"text": what the page shows once it shows something}
//   moves                   {"moves": [[dx, dy]...]} of the MOUSE_MOVE frames the page sent
//   screenshot PATH         a picture of the page
//   quit
// Coordinates are relative to the touchpad's top left corner.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

// Each launch runs on a new empty profile directory of the driver's own making, removed at the end.
const browser = await chromium.launch({
  executablePath: process.env.ZU_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let context = null, page = null, cdp = null;
let moves = [];

function reply(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

// The frames of the page's WebSocket: MOUSE_MOVE bodies as [dx, dy].
function noteFrame(payload) {
  const bytes = typeof payload === 'string' ? Buffer.from(payload, 'binary') : Buffer.from(payload);
  let at = 0;
  while (at + 8 <= bytes.length) {
    const total = bytes.readUInt32BE(at), headerSize = bytes.readUInt32BE(at + 4);
    const header = bytes.subarray(at + 8, at + 8 + headerSize);
    const body = bytes.subarray(at + 8 + headerSize, at + 4 + total);
    // header: fixarray of 4 small values when uid, type, kind fit; the type is its second item.
    if (header[0] === 0x94 && readInt(header, 1)[1] !== undefined) {
      const [, afterUid] = readInt(header, 1);
      const [type] = readInt(header, afterUid);
      if (type === 1 && body[0] === 0x92) {
        const [dx, next] = readInt(body, 1);
        const [dy] = readInt(body, next);
        moves.push([dx, dy]);
      }
    }
    at += 4 + total;
  }
}

function readInt(b, at) {
  const t = b[at];
  if (t === undefined) return [undefined, at];
  if (t < 0x80) return [t, at + 1];
  if (t >= 0xe0) return [t - 256, at + 1];
  switch (t) {
    case 0xcc: return [b.readUInt8(at + 1), at + 2];
    case 0xcd: return [b.readUInt16BE(at + 1), at + 3];
    case 0xce: return [b.readUInt32BE(at + 1), at + 5];
    case 0xd0: return [b.readInt8(at + 1), at + 2];
    case 0xd1: return [b.readInt16BE(at + 1), at + 3];
    case 0xd2: return [b.readInt32BE(at + 1), at + 5];
    default: return [undefined, at + 1];
  }
}

async function padOrigin() {
  const box = await page.locator('#touchpad').boundingBox();
  return [box.x, box.y];
}

async function touch(type, points) {
  await cdp.send('Input.dispatchTouchEvent', {
    type,
    touchPoints: points.map(([x, y], id) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 1 })),
  });
}

// Fingers from their starts to their ends in `steps` moves, `pause` ms apart.
async function fingers(starts, ends, steps, pause = 0) {
  const [ox, oy] = await padOrigin();
  const at = (p) => [ox + p[0], oy + p[1]];
  await touch('touchStart', starts.map(at));
  for (let i = 1; i <= steps; ++i) {
    const points = starts.map((s, k) => at([s[0] + (ends[k][0] - s[0]) * i / steps,
      s[1] + (ends[k][1] - s[1]) * i / steps]));
    await touch('touchMove', points);
    if (pause) await new Promise((done) => setTimeout(done, pause));
  }
  await touch('touchEnd', []);
}

const commands = {
  async open(url, scheme = 'light') {
    if (context) await context.close();
    context = await browser.newContext({
      viewport: { width: 360, height: 780 }, hasTouch: true, isMobile: true,
      deviceScaleFactor: 1, colorScheme: scheme,
    });
    page = await context.newPage();
    cdp = await context.newCDPSession(page);
    moves = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => noteFrame(f.payload)));
    const response = await page.goto(url);
    return { status: response ? response.status() : 0, url: page.url() };
  },
  async state() {
    return { state: await page.locator('#status').getAttribute('data-state') };
  },
  async 'wait-state'(state) {
    await page.waitForSelector(`#status[data-state="${state}"]`, { timeout: 10000 });
    return { state };
  },
  async swipe(x0, y0, x1, y1, n) {
    // Paced well beyond the server's throttle hold, so that each move goes out on its own.
    await fingers([[+x0, +y0]], [[+x1, +y1]], +n, 80);
    return {};
  },
  async tap(x, y) {
    await fingers([[+x, +y]], [[+x, +y]], 0);
    return {};
  },
  async tap2(x, y) {
    await fingers([[+x, +y], [+x + 40, +y]], [[+x, +y], [+x + 40, +y]], 0);
    return {};
  },
  async scroll2(x, y, dy, n) {
    await fingers([[+x, +y], [+x + 40, +y]], [[+x, +y + +dy], [+x + 40, +y + +dy]], +n);
    return {};
  },
  async type(...words) {
    await page.fill('#text', words.join(' '));
    await page.click('#send');
    return {};
  },
  async key(name) {
    await page.click(`#keys button[data-key="${name}"]`);
    return {};
  },
  async get() {
    await page.click('#get');
    // Polled from here: the page's policy allows no script evaluated from a string.
    for (const until = Date.now() + 10000; Date.now() < until;) {
      const text = await page.inputValue('#captured');
      if (text !== '') return { text };
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error('no captured text within 10 s');
  },
  async moves() {
    return { moves };
  },
  async screenshot(file) {
    await page.screenshot({ path: file });
    return {};
  },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const [name, ...args] = line.split(' ');
  if (name === 'quit') break;
  try {
    if (name === 'type') reply({ ok: true, ...(await commands.type(line.slice(5))) });
    else reply({ ok: true, ...(await commands[name](...args)) });
  } catch (e) {
    reply({ ok: false, error: String(e && e.message ? e.message : e) });
  }
}
await browser.close();
