// An S3-compatible server for tests: s3rver on 127.0.0.1:<port> storing under
// <dir>, with the given buckets made empty at start. Prints "ready" when listening.
//   node s3rver.js <dir> <port> <bucket>...
'use strict';
const S3rver = require('s3rver');
// A second key pair whose secret differs from its access key, so that a test can
// look for the secret in files and answers without matching the access key.
require('s3rver/lib/models/account').DUMMY_ACCOUNT.createKeyPair('TESTKEY-0123456789', 'secret-Zq7Wv3Ux9Kp2');
const [dir, port, ...buckets] = process.argv.slice(2);
new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory: dir,
  silent: true,
  configureBuckets: buckets.map((name) => ({ name })),
}).run().then(() => console.log('ready'), (err) => {
  console.error(err);
  process.exit(1);
});
