// s3rver for the storage client's tests, on 127.0.0.1 at a port of the system's
// choosing; prints "port <n>" once it listens.
//   node s3rver.js <dir>
// Buckets: "vt-bucket", which starts with a CORS rule of someone else's, and
// "vt.dotted" (path addressing), which starts without CORS rules.
'use strict';
const S3rver = require('s3rver');

const foreignCors =
  '<CORSConfiguration><CORSRule><ID>theirs</ID><AllowedOrigin>https://other.example</AllowedOrigin>' +
  '<AllowedMethod>GET</AllowedMethod><MaxAgeSeconds>60</MaxAgeSeconds></CORSRule></CORSConfiguration>';

const [dir] = process.argv.slice(2);
new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory: dir,
  silent: true,
  configureBuckets: [{ name: 'vt-bucket', configs: [foreignCors] }, { name: 'vt.dotted' }],
}).run().then(({ port }) => console.log(`port ${port}`), (err) => {
  console.error(err);
  process.exit(1);
});
