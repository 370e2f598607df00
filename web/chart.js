// A pool's usage over time as a small SVG chart: the share of the range in use, one point per
// sample, drawn in the text's own colour (currentColor) so it reads in light and dark mode,
// and scaled to its box so it fits a phone. Screen readers get the figures in words.
import { count, percentOf } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
const W = 300;
const H = 80;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// The axis names the span's ends as a person reads them: "24 h ago" to "now".
function ago(seconds) {
  if (seconds <= 0) return 'now';
  if (seconds % 86400 === 0) return `${seconds / 86400} d ago`;
  return `${Math.round(seconds / 3600)} h ago`;
}

/**
 * The chart of `samples` ([[at, used, size], ...], oldest first, the last one the pool now)
 * from `since` to `until` (Unix seconds); `title` names it ("Last 24 hours"). Shares are
 * written as the bar writes them (percentOf).
 */
export function usageChart(title, samples, since, until) {
  const figure = document.createElement('figure');
  figure.className = 'usage-chart';
  const caption = document.createElement('figcaption');
  caption.className = 'small';
  const peak = samples.reduce((best, s) => (s[2] > 0 && s[1] / s[2] > best.share ? { share: s[1] / s[2], s } : best), { share: -1, s: null });
  const last = samples[samples.length - 1];
  const words = samples.length === 0
    ? `${title}: no samples yet`
    : `${title}: now ${count(last[1])} of ${count(last[2])} in use (${percentOf(last[1], last[2]).text}); at most ${count(peak.s[1])} of ${count(peak.s[2])} (${percentOf(peak.s[1], peak.s[2]).text})`;
  caption.textContent = words;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', role: 'img', 'aria-label': words, class: 'chart' });
  // Grid at 0, 50 and 100 % of the range; the 80 % warning line.
  for (const share of [0, 0.5, 1]) chart.append(svg('line', { x1: 0, x2: W, y1: H - share * H, y2: H - share * H, class: 'grid' }));
  chart.append(svg('line', { x1: 0, x2: W, y1: H - 0.8 * H, y2: H - 0.8 * H, class: 'warn-line' }));
  const span = Math.max(1, until - since);
  const x = (t) => ((t - since) / span) * W;
  const y = (s) => H - (s[2] > 0 ? Math.min(1, s[1] / s[2]) : 0) * H;
  if (samples.length) {
    const line = samples.map((s, i) => `${i ? 'L' : 'M'}${x(s[0]).toFixed(1)},${y(s).toFixed(1)}`).join('');
    chart.append(svg('path', { d: `${line}L${x(last[0]).toFixed(1)},${H}L${x(samples[0][0]).toFixed(1)},${H}Z`, class: 'area' }));
    chart.append(svg('path', { d: line, class: 'line' }));
    // The pool now is a point too: a store that began a minute ago draws no visible line.
    chart.append(svg('circle', { cx: x(last[0]).toFixed(1), cy: y(last).toFixed(1), r: 2.5, class: 'point' }));
  }
  const axis = document.createElement('div');
  axis.className = 'chart-axis small muted';
  axis.setAttribute('aria-hidden', 'true');
  for (const t of [since, until]) {
    const label = document.createElement('span');
    label.textContent = ago(until - t);
    axis.append(label);
  }
  figure.append(chart, axis, caption);
  return figure;
}
