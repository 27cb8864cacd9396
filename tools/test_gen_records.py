#!/usr/bin/env python3
"""The record generator refuses a broken table with a plain message, and accepts the real tables."""
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
GEN = ROOT / "tools" / "gen_records.py"

PATTERN = "[[pattern]]\nname = 'IdForm'\ntext = '^[a-z]+\\z'\n"
ENUM = "[[enum]]\nname = 'Color'\nvalues = ['red', 'green']\n"
# The least a schema needs to reach the tool tables' own checks.
ROAD = ("[road]\nnot_dispatched = 3\nresend = 4\ncancel = 4\n"
        "[[message]]\ntype = 'CMD_CANCEL'\nchannel = 'link'\nsince = 4\nnoreply = true\nmembers = 'requestId string'\n")
TOOL = "[[tool]]\nname = 'page_x'\ngroup = 'TovraTools'\nhints = ['readOnly']\ndescription = 'X.'\n"

CASES = [
    ("unknown pattern",
     "[[record]]\nname = 'R'\nmembers = 'a string'\nchecks = 'a pattern=NoSuchForm'\n", "unknown pattern 'NoSuchForm'"),
    ("member minimum on a required member",
     "[[message]]\ntype = 'CMD_X'\nchannel = 'link'\nsince = 3\nmembers = 'a string since=8'\n",
     "member minimum on a required member 'a'"),
    ("unknown member type", "[[record]]\nname = 'R'\nmembers = 'a Nope'\n", "unknown type 'Nope'"),
    ("check on unknown member", "[[record]]\nname = 'R'\nmembers = 'a string'\nchecks = 'b max=3'\n",
     "check on unknown member 'b'"),
    ("list without a count", "[[record]]\nname = 'R'\nmembers = 'a list<string>'\nchecks = 'a pattern=IdForm'\n",
     "needs its maximum count"),
    ("pattern on an integer", "[[record]]\nname = 'R'\nmembers = 'a int'\nchecks = 'a pattern=IdForm'\n",
     "integer check 'a' takes only min and max"),
    ("check on an enum", "[[record]]\nname = 'R'\nmembers = 'a Color'\nchecks = 'a max=3'\n", "has no value check"),
    ("record named against its discriminator",
     "[[message]]\ntype = 'CMD_GET_TEXT'\nname = 'GetText'\nchannel = 'link'\nsince = 2\n", "must be named CmdGetText"),
    ("link message without version", "[[message]]\ntype = 'PING'\nchannel = 'link'\n", "minimum protocol version"),
    ("version on a native message", "[[message]]\ntype = 'NATIVE_X'\nchannel = 'native'\nsince = 1\n",
     "only link messages have a minimum protocol version"),
    ("reply to nothing",
     "[[message]]\ntype = 'CMD_X'\nchannel = 'link'\nsince = 3\nreply = 'X_RESULT'\n", "is not a link message"),
    ("cycle", "[[record]]\nname = 'A'\nmembers = 'b B'\n[[record]]\nname = 'B'\nmembers = 'a A?'\n", "cycle"),
    ("duplicate type", "[[record]]\nname = 'Color'\n", "declared twice"),
    ("bad toml", "[[record]\n", "not valid TOML"),
    ("duplicate member", "[[record]]\nname = 'R'\nmembers = '''\na string\na int\n'''\n", "declared twice"),
    ("no road table", "", "no road table"),
    ("road without a version", "[road]\nnot_dispatched = 3\nresend = 4\n", "'cancel' needs a protocol version"),
    ("unknown road key", "[road]\nnot_dispatched = 3\nresend = 4\ncancel = 4\nlater = 9\n", "unknown key 'later'"),
    ("cancel before CMD_CANCEL",
     "[road]\nnot_dispatched = 3\nresend = 4\ncancel = 3\n"
     "[[message]]\ntype = 'CMD_CANCEL'\nchannel = 'link'\nsince = 4\nnoreply = true\nmembers = 'requestId string'\n",
     "below the version of CMD_CANCEL"),
    ("queued on an answer", "[[message]]\ntype = 'PONG'\nchannel = 'link'\nsince = 1\nqueued = true\n",
     "only link commands"),
    ("waiting on a text member",
     "[[message]]\ntype = 'CMD_X'\nchannel = 'link'\nsince = 1\nnoreply = true\nwaits = 'a'\nmembers = 'a string'\n",
     "is not a required int member"),
    ("tool with an unknown hint", TOOL.replace("'readOnly'", "'fast'") + "uses = []\n", "unknown hint 'fast'"),
    ("tool declared twice", TOOL + "uses = []\n" + TOOL + "uses = []\n", "tool 'page_x' declared twice"),
    ("tools of one constant name",
     TOOL.replace("page_x", "page_a1") + "uses = []\n" + TOOL.replace("page_x", "page_a_1") + "uses = []\n",
     "tools 'page_a1' and 'page_a_1' would share the name PageA1"),
    ("tool name not snake case", TOOL.replace("page_x", "PageX") + "uses = []\n", "is not lower snake case"),
    ("tool without its parameters", TOOL, "needs 'uses'"),
    ("unknown key on a tool", TOOL + "uses = []\nturn = 'fast'\n", "unknown key 'turn'"),
    ("unknown shared parameter", ROAD + TOOL + "uses = ['browserId']\n", "no shared parameter 'browserId'"),
    ("unknown parameter type",
     ROAD + TOOL + "uses = []\n[[tool.param]]\nname = 'a'\ntype = 'list<Nope>'\ntext = 'A.'\n",
     "unknown parameter type 'list<Nope>'"),
    ("parameter declared twice",
     ROAD + "[[toolparam]]\nname = 'a'\ntype = 'string'\ntext = 'A.'\n" + TOOL +
     "uses = ['a']\n[[tool.param]]\nname = 'a'\ntype = 'integer'\ntext = 'A.'\n", "parameter 'a' declared twice"),
    ("required with a default",
     ROAD + TOOL + "uses = []\n[[tool.param]]\nname = 'a'\ntype = 'string?'\ndefault = '1'\nrequired = true\n"
     "text = 'A.'\n", "a required parameter takes no default"),
    ("required on a type without null",
     ROAD + TOOL + "uses = []\n[[tool.param]]\nname = 'a'\ntype = 'string'\nrequired = true\ntext = 'A.'\n",
     "only for a \"?\" type"),
]


def run(schema_text):
    with tempfile.TemporaryDirectory() as d:
        schema = pathlib.Path(d, "schema")
        schema.mkdir()
        (schema / "a.toml").write_text(PATTERN + ENUM + schema_text, encoding="utf-8")
        return subprocess.run([sys.executable, str(GEN), "--schema", str(schema), "--out", str(pathlib.Path(d, "out"))],
                              capture_output=True, text=True)


def main():
    failures = 0
    for name, text, expect in CASES:
        r = run(text)
        if r.returncode == 0 or expect not in r.stderr:
            failures += 1
            print(f"FAIL {name}: rc={r.returncode} stderr={r.stderr.strip()!r}")
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([sys.executable, str(GEN), "--schema", str(ROOT / "schema"), "--out", d],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failures += 1
            print(f"FAIL real tables: {r.stderr.strip()}")
    print(f"{len(CASES) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
