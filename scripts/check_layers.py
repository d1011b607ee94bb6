#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own, or of another subsystem
on its own layer. The table below is the one place the layers are written down."""
import os
import re
import sys

# Folder -> layer. A file may include its own folder's headers and those of lower layers.
LAYERS = {
    "common": 0,
    "kestrel/core": 1,
    "kestrel/net": 2,
    "kestrel/tagdb": 2,
    "kestrel/project": 3,
    "kestrel/events": 4,
    "kestrel/write_route": 4,
    "kestrel/ua": 4,
    "kestrel/opc": 5,
    "kestrel/channels": 5,
    "kestrel/remote_monitor": 5,
    "kestrel/update": 5,
    "kestrel/app": 6,
    "kestrel/ui": 7,
    "tools": 7,
    "kestrel/main": 8,
    # Test support (temporary homes, ports, project builder, the gateway in-process): above
    # everything, so nothing of the gateway can use it; only tests and benchmarks link it.
    "kestrel/testing": 9,
}
# Folders outside the gateway, with exactly what they may include.
OUTSIDE = {
    # The simulation server is another program's side of OPC: it sees only the OPC interfaces.
    "opcsim": ["common", "kestrel/opc/"],
    "kestrelwatch": ["common"],
    "kestrelup": ["common"],
}
# Interfaces of the OPC layer that opcsim may use: everything in kestrel/opc itself, none of its
# subfolders (the link and the settings checks belong to the gateway).
OPC_INTERFACE = re.compile(r"^kestrel/opc/[^/]+\.h$")
# Tests may also use the simulation server as their peer and the test support, and the
# application object starts the simulation server in-process when the home holds a plant model.
TEST_EXTRAS = ["opcsim", "kestrel/testing"]
APP_EXTRAS = {"kestrel/app": ["opcsim"]}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    best = None
    for folder in list(LAYERS) + list(OUTSIDE):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(src_mod, inc_path, is_test):
    inc_mod = module_of(inc_path)
    if inc_mod is None:
        return False
    if inc_mod == src_mod:
        return True
    if is_test and inc_mod in TEST_EXTRAS:
        return True
    if inc_mod in APP_EXTRAS.get(src_mod, []):
        return True
    if src_mod in OUTSIDE:
        for prefix in OUTSIDE[src_mod]:
            if prefix == "kestrel/opc/":
                if OPC_INTERFACE.match(inc_path):
                    return True
            elif inc_mod == prefix:
                return True
        return False
    if inc_mod in OUTSIDE:
        return False
    return LAYERS[inc_mod] < LAYERS[src_mod]


LIBRARY = re.compile(r"kestrel_library\(\s*(\w+)(.*?)\)", re.S)
LINKS = re.compile(r"target_link_libraries\(\s*(\w+)(.*?)\)", re.S)


def cmake_errors(root):
    """The CMake targets must declare the same shape: a library depends only on lower layers."""
    folder_of = {}
    declared = []
    for dirpath, _, files in os.walk(root):
        if "CMakeLists.txt" not in files or "/build" in dirpath or "/.git" in dirpath:
            continue
        rel = os.path.relpath(dirpath, root)
        with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
            text = f.read()
        for name, body in LIBRARY.findall(text):
            folder_of[name] = rel
            deps = body.split("DEPS", 1)[1].split() if "DEPS" in body else []
            declared.append((name, deps))
        for name, body in LINKS.findall(text):
            declared.append((name, body.split()))
    errors = []
    for name, deps in declared:
        if name not in folder_of:
            continue  # a program, test or benchmark
        src = folder_of[name]
        src_mod = module_of(src + "/x.cpp")
        for dep in deps:
            if dep not in folder_of:
                continue  # a system library
            if not allowed(src_mod, folder_of[dep] + "/x.h", False):
                errors.append(f"CMake: {name} ({src_mod}) depends on {dep} ({folder_of[dep]})")
    return errors


def main(root):
    errors = cmake_errors(root)
    for top in ["common", "kestrel", "opcsim", "kestrelwatch", "kestrelup", "tools"]:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                src_mod = module_of(rel)
                if src_mod is None:
                    errors.append(f"{rel}: folder missing from the layer table")
                    continue
                is_test = "/tests/" in rel
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    if "/" not in inc:
                        continue  # a header beside the file
                    if not allowed(src_mod, inc, is_test):
                        errors.append(f"{rel}: includes {inc} ({module_of(inc) or 'unknown'}) "
                                      f"from {src_mod}")
    for e in errors:
        print(e)
    print(f"layer check: {len(errors)} violation(s)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
