#!/usr/bin/env python3
"""Validates JSON documents against one of the published NMOS schemas.

Usage: validate_json.py <schema folder> <schema file> <document>...
   or: validate_json.py --manifest <file>, the file a JSON array of
       [schema folder, schema file, document file] triples.
Schemas refer to each other by relative file name, so references resolve
against the schema's own folder. Prints one line per invalid document and
exits 1 when there is one, 2 when the schema cannot be used.
"""
import json
import pathlib
import sys

import jsonschema


def check(folder, schema_name, documents, validators):
    key = (folder, schema_name)
    if key not in validators:
        base = pathlib.Path(folder).resolve()
        schema = json.loads((base / schema_name).read_text())
        resolver = jsonschema.RefResolver(base_uri=base.as_uri() + "/", referrer=schema)
        validators[key] = jsonschema.Draft4Validator(schema, resolver=resolver,
                                                     format_checker=jsonschema.FormatChecker())
    validator = validators[key]
    failed = 0
    for name in documents:
        try:
            document = json.loads(pathlib.Path(name).read_text())
        except (OSError, ValueError) as e:
            print(f"{name}: not JSON: {e}")
            failed += 1
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        for error in errors:
            print(f"{name} ({schema_name}): {list(error.path)}: {error.message[:300]}")
        failed += 1 if errors else 0
    return failed


def main():
    validators = {}
    try:
        if len(sys.argv) == 3 and sys.argv[1] == "--manifest":
            triples = json.loads(pathlib.Path(sys.argv[2]).read_text())
            failed = sum(check(folder, schema, [doc], validators) for folder, schema, doc in triples)
        elif len(sys.argv) >= 4:
            failed = check(sys.argv[1], sys.argv[2], sys.argv[3:], validators)
        else:
            print(__doc__)
            return 2
    except (OSError, ValueError) as e:
        print(f"cannot use schema: {e}")
        return 2
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
