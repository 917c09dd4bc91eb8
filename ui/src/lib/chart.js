// The usage chart, drawn by uPlot. This module (and uPlot with it) is
// loaded only when the Usage view opens: the dashboard never pays for it.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export const CHART_HEIGHT = 200;

// `colors` are the page's own, read from its legend so the chart follows
// the colour scheme: { peak, mean, seats, text, grid }. `span` is the
// range shown, [from, to] in seconds: the time axis covers all of it, so
// charts of one range line up and a few samples are not stretched.
export function drawChart(target, data, { width, colors, span }) {
  const axis = {
    stroke: colors.text,
    grid: { stroke: colors.grid, width: 1 },
    ticks: { stroke: colors.grid, width: 1 },
    font: '12px ui-sans-serif, system-ui, sans-serif',
  };
  const steps = uPlot.paths.stepped({ align: 1 });
  let live = true;
  return new uPlot(
    {
      width,
      height: CHART_HEIGHT,
      legend: { show: false },
      hooks: { destroy: [() => (live = false)] },
      cursor: { drag: { x: false, y: false, setScale: false } },
      scales: {
        x: { time: true, range: (_u, min, max) => (span.every(Number.isFinite) ? span : [min, max]) },
        // From no seats up to a little above the higher of the peak and
        // the seat count, so the limit line is never on the frame.
        y: { range: (_u, _min, max) => [0, Math.max(1, Math.ceil((max ?? 0) * 1.15))] },
      },
      // Seats are whole: the seat axis ticks whole numbers only.
      axes: [axis, { ...axis, size: 40, incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000] }],
      series: [
        {},
        { label: 'Peak in use', stroke: colors.peak, width: 2, paths: steps, points: { show: false } },
        { label: 'Mean in use', stroke: colors.mean, width: 1.5, dash: [2, 3], paths: steps, points: { show: false } },
        { label: 'Seats', stroke: colors.seats, width: 1.5, dash: [6, 4], points: { show: false } },
      ],
    },
    data,
    // Sizing and drawing the chart is the larger part of the work: it runs
    // in a task after the one that built the chart, so neither holds the
    // page for long. A chart taken away before then is never drawn.
    (plot, init) => {
      target.append(plot.root);
      setTimeout(() => live && init());
    },
  );
}
