"""The storage mirror beside rclone: one folder (a big file and many small ones)
stored into the same s3rver on loopback by mirror_bench and by `rclone copy`.

    storage.py <build dir> [MiB of the big file] [small files]

Prints one line per program and a last line with the ratio.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from sync_cases import free_port, stop  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY, SECRET = "S3RVER", "S3RVER"


def make_folder(root, big_mib, small):
    os.makedirs(os.path.join(root, "small"))
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for i in range(big_mib):
            f.write(i.to_bytes(8, "little") + block[8:])
    for i in range(small):
        with open(os.path.join(root, "small", f"f{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(100 * 1024))


def objects(store, bucket):
    # s3rver keeps each object as a file beside its metadata file.
    n = 0
    for _, _, names in os.walk(os.path.join(store, bucket)):
        n += sum(1 for x in names if x.endswith("._S3rver_object"))
    return n


def main():
    build = sys.argv[1]
    big_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    small = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    if shutil.which("rclone") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "rclone"], check=True)
    tmp = tempfile.mkdtemp(prefix="veltrane-storage-")
    port = free_port()
    env = dict(os.environ, NODE_PATH=os.path.join(SRC, "tests/node/node_modules"))
    s3 = subprocess.Popen(
        ["node", os.path.join(SRC, "tests/support/s3rver.js"), os.path.join(tmp, "s3"),
         str(port), "mirror", "rclone"],
        stdout=subprocess.PIPE, env=env, text=True)
    try:
        if s3.stdout.readline().strip() != "ready":
            raise SystemExit("s3rver did not start")
        data = os.path.join(tmp, "data")
        make_folder(data, big_mib, small)
        endpoint = f"http://127.0.0.1:{port}"

        out = subprocess.run(
            [os.path.join(build, "bench/mirror_bench"), data, os.path.join(tmp, "state"),
             endpoint, "mirror", KEY, SECRET],
            check=True, capture_output=True, text=True).stdout.split()
        ours, ours_cpu = float(out[1]), float(out[4])

        renv = dict(os.environ, RCLONE_CONFIG_S3_TYPE="s3", RCLONE_CONFIG_S3_PROVIDER="Other",
                    RCLONE_CONFIG_S3_ENDPOINT=endpoint, RCLONE_CONFIG_S3_ACCESS_KEY_ID=KEY,
                    RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=SECRET,
                    RCLONE_CONFIG_S3_FORCE_PATH_STYLE="true")
        # A CA bundle named in the environment makes rclone's S3 client refuse to
        # start; the server here is plain http on loopback.
        renv.pop("AWS_CA_BUNDLE", None)
        t0 = time.monotonic()
        r = subprocess.run(["rclone", "copy", data, "s3:rclone/", "--config", "/dev/null"],
                           env=renv, capture_output=True, text=True)
        ref = time.monotonic() - t0
        if r.returncode != 0:
            raise SystemExit("rclone failed: " + r.stderr[-2000:])
        stored = objects(os.path.join(tmp, "s3"), "rclone")
        mirrored = objects(os.path.join(tmp, "s3"), "mirror")
        files = small + 1
        print(f"storage: ours {ours:.2f} s (cpu {ours_cpu:.2f} s), {mirrored} objects "
              f"(files and piece lists)")
        print(f"storage: rclone copy {ref:.2f} s, {stored} objects")
        if stored != files:
            raise SystemExit(f"rclone stored {stored} of {files} files")
        print(f"storage: {big_mib} MiB + {small} x 100 KiB in {ours:.2f} s "
              f"({ours / ref:.2f} x rclone copy {ref:.2f} s)")
    finally:
        stop(s3)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
