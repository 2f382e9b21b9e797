"""The include check over a three-layer fixture tree: each row breaks the layering one way."""
import os
import tempfile
import unittest

import check_includes

# platform <- mail <- views; every file includes what its target may reach directly.
TREE = {
    "orvelle/platform/p/p.hpp": "#pragma once\n",
    "orvelle/platform/p/p.cpp": '#include "orvelle/platform/p/p.hpp"\n',
    "orvelle/server/mail/m.hpp": '#pragma once\n#include "orvelle/platform/p/p.hpp"\n',
    "orvelle/server/mail/m.cpp": '#include "orvelle/server/mail/m.hpp"\n',
    "orvelle/server/views/v.cpp": '#include <string>\n#include "orvelle/server/mail/m.hpp"\n',
}
MANIFEST = {
    "platform": (["orvelle/platform/p/p.hpp", "orvelle/platform/p/p.cpp"], []),
    "mail": (["orvelle/server/mail/m.hpp", "orvelle/server/mail/m.cpp"], ["platform", "fmt::fmt"]),
    "views": (["orvelle/server/views/v.cpp"], ["mail"]),
}


def run(tree, manifest):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        lines = []
        for name, (files, deps) in manifest.items():
            lines += [f"target\t{name}\t{root}", "sources\t" + "\t".join(files), "deps\t" + "\t".join(deps)]
        path = os.path.join(root, "layers.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return check_includes.check(check_includes.read_manifest(path), root)


class CheckIncludesTest(unittest.TestCase):
    def test_layered_tree_passes(self):
        self.assertEqual(run(TREE, MANIFEST), [])

    def test_each_break_is_reported(self):
        up = '#include "orvelle/platform/p/p.hpp"\n#include <vector>\n#include "orvelle/server/mail/m.hpp"\n'
        cases = [
            ("platform file includes an engine header",
             {"orvelle/platform/p/p.cpp": up}, {},
             "orvelle/platform/p/p.cpp:3: platform includes orvelle/server/mail/m.hpp of mail, but does not link mail"),
            ("a dependency's dependency is not declared",
             {"orvelle/server/views/v.cpp": '#include "orvelle/platform/p/p.hpp"\n#include "orvelle/server/mail/m.hpp"\n'},
             {}, "orvelle/server/views/v.cpp:1: views includes orvelle/platform/p/p.hpp of platform, but does not link platform"),
            ("header of no target",
             {"orvelle/server/mail/stray.hpp": "#pragma once\n"}, {},
             "orvelle/server/mail/stray.hpp: no target lists this header"),
            ("include of a header no target lists",
             {"orvelle/server/views/v.cpp": '#include "orvelle/server/mail/m.hpp"\n#include "orvelle/gone.hpp"\n'},
             {}, "orvelle/server/views/v.cpp:2: includes orvelle/gone.hpp, which no target lists"),
            ("declared product dependency that nothing includes",
             {}, {"views": (["orvelle/server/views/v.cpp"], ["mail", "platform"])},
             "views: links platform, but no file of it includes a header of platform"),
            ("header listed by two targets",
             {}, {"views": (["orvelle/server/views/v.cpp", "orvelle/server/mail/m.hpp"], ["mail"])},
             "orvelle/server/mail/m.hpp: listed by both mail and views"),
        ]
        for name, files, targets, expected in cases:
            with self.subTest(name):
                problems = run({**TREE, **files}, {**MANIFEST, **targets})
                self.assertIn(expected, problems)


if __name__ == "__main__":
    unittest.main()
