#!/usr/bin/python3
"""Signs requests with botocore's S3 Signature Version 4 signers at a fixed time.

Reads a JSON list of requests on stdin and prints a JSON list of results, one per
request, in order. Run it with Debian's /usr/bin/python3 (python3-botocore).

A request: kind ("header" or "presign"), method, scheme, host (the endpoint's
host[:port]), basePath, bucket, virtual (bucket in the host name), key, params
([name, value] pairs), headers ({name: value}), body (text) or bodyRepeat ([text,
count]), unsigned (UNSIGNED-PAYLOAD), timestamp (20261215T093000Z), region,
access, secret, expires (seconds, presign only).

The object's address is built here, with botocore's own percent-encoding of keys
(the one its request serializer applies to S3 keys), so that it does not come
from the code under test.
"""
import json
import sys
from types import SimpleNamespace

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def url_of(r):
    key = percent_encode(r["key"], safe="/~") if r["key"] else ""
    if r["virtual"]:
        netloc = r["bucket"] + "." + r["host"]
        path = r["basePath"] + "/" + key
    else:
        netloc = r["host"]
        path = r["basePath"] + "/" + percent_encode(r["bucket"], safe="~")
        if key:
            path += "/" + key
    return r["scheme"] + "://" + netloc + path


def body_of(r):
    if "bodyRepeat" in r:
        text, count = r["bodyRepeat"]
        return (text * count).encode("utf-8")
    return r.get("body", "").encode("utf-8")


def sign(r):
    creds = Credentials(r["access"], r["secret"])
    req = AWSRequest(method=r["method"], url=url_of(r), headers=dict(r.get("headers", {})),
                     data=body_of(r), params=[tuple(p) for p in r.get("params", [])])
    # add_auth would take the time from the wall clock: the same steps at a fixed time.
    req.context["timestamp"] = r["timestamp"]
    if r["kind"] == "presign":
        auth = S3SigV4QueryAuth(creds, "s3", r["region"], expires=r["expires"])
    else:
        auth = S3SigV4Auth(creds, "s3", r["region"])
        if r.get("unsigned"):
            req.context["client_config"] = SimpleNamespace(s3={"payload_signing_enabled": False})
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    signature = auth.signature(auth.string_to_sign(req, canonical), req)
    auth._inject_signature_to_request(req, signature)
    if r["kind"] == "presign":
        return {"url": req.url, "canonical": canonical}
    return {
        "authorization": req.headers["Authorization"],
        "amzDate": req.headers["X-Amz-Date"],
        "contentSha256": req.headers["X-Amz-Content-SHA256"],
        "canonical": canonical,
    }


def main():
    json.dump([sign(r) for r in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
