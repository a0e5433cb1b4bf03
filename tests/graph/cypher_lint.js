// Lints Cypher texts with the pinned language-support package. Reads a JSON list of
// texts from the file named by the first argument and prints a JSON list of
// [index, message] for every error that is not about an undefined parameter.
'use strict';
const fs = require('fs');
const { lintCypherQuery, isNotParamError } = require('@neo4j-cypher/language-support');
const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const errors = [];
texts.forEach((text, i) => {
  for (const d of lintCypherQuery(text, {}).diagnostics) {
    if (d.severity === 1 && isNotParamError(d)) errors.push([i, d.message]);
  }
});
process.stdout.write(JSON.stringify(errors));
