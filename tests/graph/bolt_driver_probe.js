// Runs one statement with parameters through the official driver against the Bolt
// server named by the first argument, so a test can compare what it sent with ours.
'use strict';
const neo4j = require('neo4j-driver');
(async () => {
  const driver = neo4j.driver(process.argv[2], neo4j.auth.basic('neo', 's3cret'), { disableLosslessIntegers: true });
  const session = driver.session();
  try {
    await session.run('MERGE (n:`Code` {id: $id}) SET n += $props', { id: 'a', props: { n: neo4j.int(3), x: 1.5 } });
    process.stdout.write('ok');
  } finally {
    await session.close();
    await driver.close();
  }
})().catch((e) => { process.stdout.write('error: ' + e.message); process.exit(1); });
