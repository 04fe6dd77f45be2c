import importlib
import subprocess
import sys


def test_module_imports_and_reimports_as_same_object():
    mod = importlib.import_module("quorin._quorin")
    assert importlib.import_module("quorin._quorin") is mod


def test_import_in_fresh_interpreter():
    # The extension must find libtbb through its rpath, without any preloading.
    subprocess.run([sys.executable, "-c", "import quorin._quorin"], check=True)
