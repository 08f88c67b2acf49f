"""What the checks of the source tree share: running one on the tree named on the command line,
and, for their own tests, loading one and running it on a small tree written for a case."""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(faults_in):
    """Prints each fault of the tree named by the first argument; the exit code, 1 on any."""
    faults = faults_in(sys.argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def load(name):
    """The check NAME.py beside this file, as a module."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def faults_for(check, files):
    """The faults that `check` finds in a fresh tree of {path below src: text}."""
    with tempfile.TemporaryDirectory() as src:
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + "\n")
        return check.faults_in(src)
