// Parses a Prometheus text-format page with a real parser and prints what it read as JSON
// (one object per metric family: name, help, type, metrics with labels and value).
// Usage: node parse-metrics.mjs FILE. Exit 1 when the parser refuses the page.
import { readFileSync } from 'node:fs';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';

try {
  console.log(JSON.stringify(parsePrometheusTextFormat(readFileSync(process.argv[2], 'utf8'))));
} catch (e) {
  console.error(`not Prometheus text: ${e.message}`);
  process.exit(1);
}
