// Validates an OpenAPI document (a JSON file) with a real validator: the OpenAPI 3.1
// schema and the checks beyond it (unique operationIds, well-formed $refs, ...).
// Usage: node check-openapi.mjs FILE. Exit 0 when valid; otherwise the errors on stderr.
import { readFileSync } from 'node:fs';
import { validate, compileErrors } from '@readme/openapi-parser';

const doc = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const result = await validate(doc);
if (!result.valid) {
  console.error(compileErrors(result));
  process.exit(1);
}
if (result.warnings.length) console.error(JSON.stringify(result.warnings));
console.log(`valid OpenAPI ${doc.openapi}`);
