// Not a change of the page: notes what its decoder does. mirror_paint.py --trace puts it into
// the page at launch, before the first decoder is made. Noted with wall times: each packet
// reaching the page's script, each handed to a decoder (its time stamp, the decoder's queue,
// frames out so far), each frame out, each configure and reset (a shed resets), and each
// warning the page writes (a shed says how far behind it was).
(() => {
  if (window.__bench_trace) return;
  const now = () => performance.timeOrigin + performance.now();
  const stats = () => window.__QUORVEL_MIRROR_STATS__ || {};
  const trace = (window.__bench_trace = { arrive: [], decode: [], output: [], configure: [], reset: [], warn: [] });
  // Each packet's arrival in the page's script, as the page notes it in its stats.
  const noteArrivals = (value) => {
    const set = value.arrivals.set;
    value.arrivals.set = function (timestamp, at) {
      trace.arrive.push([performance.timeOrigin + at, timestamp]);
      return set.call(this, timestamp, at);
    };
  };
  let pageStats = window.__QUORVEL_MIRROR_STATS__;
  if (pageStats) noteArrivals(pageStats);
  Object.defineProperty(window, '__QUORVEL_MIRROR_STATS__', {
    configurable: true,
    get: () => pageStats,
    set: (value) => {
      pageStats = value;
      noteArrivals(value);
    },
  });
  const Base = window.VideoDecoder;
  window.VideoDecoder = class extends Base {
    constructor(init) {
      super({
        ...init,
        output: (frame) => {
          trace.output.push([now(), frame.timestamp]);
          init.output(frame);
        },
      });
    }
  };
  const proto = Base.prototype;
  const decode = proto.decode;
  proto.decode = function (chunk) {
    trace.decode.push([now(), chunk.timestamp, this.decodeQueueSize, stats().decoded || 0]);
    return decode.call(this, chunk);
  };
  for (const name of ['configure', 'reset']) {
    const original = proto[name];
    proto[name] = function (...args) {
      trace[name].push([now(), this.decodeQueueSize, stats().decoded || 0]);
      return original.apply(this, args);
    };
  }
  const warn = console.warn;
  console.warn = function (...args) {
    trace.warn.push([now(), args.map(String).join(' ')]);
    return warn.apply(this, args);
  };
})();
