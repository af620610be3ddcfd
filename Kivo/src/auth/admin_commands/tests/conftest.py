import os
import sys

sys.path.insert(0, os.environ.get("KIVO_PYTEST_KIT", os.path.join(os.path.dirname(__file__), "../../../../testing/pytest")))
from kivo_pytest import *  # noqa: E402,F401,F403
