#!/usr/bin/env python3
"""Renders a chat template with Python's Jinja2 the way published chat templates are written for:
a sandboxed environment with trim_blocks and lstrip_blocks, the loop-control extension, a `tojson`
filter that keeps non-ASCII text as it is, and the two helpers templates call, `raise_exception`
(fails the rendering with the template's message) and `strftime_now` (the current local time in
the given strftime format).

Input on stdin, JSON: {"template": <path>, "context": {<variables>}}. Output: the rendered text.
A template error is printed on stderr and ends the program with status 3.
"""
import datetime
import json
import sys

import jinja2
import jinja2.ext
import jinja2.sandbox


class TemplateRaised(Exception):
    pass


def raise_exception(message):
    raise TemplateRaised(message)


def strftime_now(fmt):
    return datetime.datetime.now().strftime(fmt)


def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def main():
    request = json.load(sys.stdin)
    env = jinja2.sandbox.ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    with open(request["template"], encoding="utf-8") as f:
        source = f.read()
    try:
        text = env.from_string(source).render(**request["context"])
    except (TemplateRaised, jinja2.TemplateError) as e:
        print(f"template error: {e}", file=sys.stderr)
        sys.exit(3)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
