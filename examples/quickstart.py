"""A first look at torch._C: loads the native module and shows what it offers.

Run with build/host on PYTHONPATH (tools/run_example.sh does that).
"""
import importlib.util
import os



def load_native_module():
    # The package directory is found without running torch/__init__.py.
    pkg = importlib.util.find_spec("torch").submodule_search_locations[0]
    path = os.path.join(pkg, "_C.abi3.so")
    spec = importlib.util.spec_from_file_location("torch._C", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    C = load_native_module()
    print("torch._C built for", C._shim_target())
    print("names registered:", ", ".join(C.__all__))


if __name__ == "__main__":
    main()
