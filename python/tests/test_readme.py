"""The Python examples of the README run as scripts and print what the
README shows after them."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import hmmpost

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def examples():
    """(title, code, output) of every Python block of the README's Python
    section that the README follows with "prints" and the output."""
    if not README.exists():
        return []
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:re.search(r"\n## (?!#)", section[1:]).start() + 1]
    # A block's code holds no fence: a block without output before one
    # with output is not taken into it.
    found = re.findall(r"```python\n((?:(?!```).)*)```\n\nprints\n\n```text\n(.*?)```", section,
                       re.S)
    return [(f"example {k + 1}", code, output) for k, (code, output) in enumerate(found)]


@pytest.mark.parametrize("code, output", [e[1:] for e in examples()],
                         ids=[e[0] for e in examples()])
def test_the_example_prints_what_the_readme_shows(tmp_path, code, output):
    (tmp_path / "example.py").write_text(code)
    # The package the tests run, wherever the example runs.
    package = str(pathlib.Path(hmmpost.__file__).resolve().parents[1])
    path = os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": path,
                                          "PYTHONWARNINGS": "error"})
    assert done.returncode == 0, done.stderr
    assert done.stdout == output


def test_the_readme_has_examples_to_run():
    if not README.exists():
        pytest.skip("no README beside the package")
    assert len(examples()) >= 2
