// Generates the typed client's schemas from serve's OpenAPI document with openapi-typescript:
// schema.d.ts as the generator makes it (what openapi-fetch's calls are typed with), and
// integers.d.ts as a generator for a language with an integer type reads the document:
// there every value of an answer that the document types "integer" is an Integer (a number
// branded so) and other numbers stay number, so client.ts's Integer checks compile only
// where the document says a value is a whole number. (The brand is an object type, which
// openapi-fetch's answer types would take apart: hence two files.)
// Usage: node generate.mjs DOCUMENT_URL OUTPUT_DIR.
import { writeFileSync } from 'node:fs';
import openapiTS, { astToString } from 'openapi-typescript';
import ts from 'typescript';

const [url, dir] = process.argv.slice(2);
const doc = await (await fetch(url)).json();

// The mark of the brand's schema, which the transform below turns into the brand's type.
const BRAND = 'x-integer-brand';

// A copy of the document in which each integer schema of an answer is allOf itself and the
// brand. Request bodies and parameters stay as they are: a client writes plain numbers.
function branded(node) {
  if (Array.isArray(node)) return node.map(branded);
  if (node === null || typeof node !== 'object') return node;
  const copy = {};
  for (const [key, value] of Object.entries(node)) {
    const kept = ['requestBody', 'parameters', 'examples', 'example'].includes(key);
    copy[key] = kept ? value : branded(value);
  }
  return copy.type === 'integer' ? { allOf: [copy, { type: 'object', [BRAND]: true }] } : copy;
}

const brand = ts.factory.createTypeLiteralNode([
  ts.factory.createPropertySignature(
    [ts.factory.createModifier(ts.SyntaxKind.ReadonlyKeyword)],
    '__integer',
    undefined,
    ts.factory.createLiteralTypeNode(ts.factory.createTrue()),
  ),
]);
writeFileSync(`${dir}/schema.d.ts`, astToString(await openapiTS(doc)));
const integers = await openapiTS(branded(doc), {
  transform: (schema) => (schema[BRAND] ? brand : undefined),
});
writeFileSync(
  `${dir}/integers.d.ts`,
  `export type Integer = number & { readonly __integer: true };\n${astToString(integers)}`,
);
