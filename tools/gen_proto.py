"""Regenerate the Python message code in place after a schema change (development shortcut)."""

import glob
import importlib.util
import os
import sys

import grpc_tools
from grpc_tools import protoc

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = os.path.join(root, "src")
spec = importlib.util.find_spec("kovix.proto.kobj_pb2")
if spec is None or spec.origin is None:
    sys.exit("kovix is not installed: run `pip install --no-build-isolation -e .` first")
# <out>/kovix/proto/kobj_pb2.py
out = os.path.dirname(os.path.dirname(os.path.dirname(spec.origin)))
protos = sorted(glob.glob(os.path.join(src, "kovix", "proto", "*.proto")))
wkt = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
rc = protoc.main(["protoc", f"-I{src}", f"-I{wkt}", f"--python_out={out}", *protos])
print(f"generated {len(protos)} schemas into {out}/kovix/proto")
sys.exit(rc)
