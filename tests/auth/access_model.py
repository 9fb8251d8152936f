#!/usr/bin/env python3
"""A model of the registry's access rules, written from the rules alone.

Input (argument 1): a JSON object
  users:     [{"id", "root", "disabled", "groups": [group ids in the user's order]}]
  groups:    [{"id", "create"}]
  grants:    [{"group", "database", "table", "read", "write", "schema", "suspended"}]
  questions: [{"user", "database" (text or null), "table" (text or null)}]
Output: one line per question,
  "active root read write schema create create_group".

Names compare after folding letter case, a space counting as an
underscore; the inputs use only letters whose lower() is their simple case
fold. "*" as a grant's database or table means every one.
"""
import json
import sys


def fold(name):
    return name.replace(" ", "_").lower()


def applies(stored, asked):
    return stored == "*" or fold(stored) == fold(asked)


def answer(registry, question):
    users = {u["id"]: u for u in registry["users"]}
    creators = {g["id"]: g["create"] for g in registry["groups"]}
    user = users.get(question["user"])
    if user is None or user["disabled"]:
        return (0, 0, 0, 0, 0, 0, -1)
    if user["root"]:
        return (1, 1, 1, 1, 1, 1, -1)
    database = question["database"] or ""
    table = question["table"] or None
    groups = user["groups"]
    read = write = schema = 0
    lending = set()
    for grant in registry["grants"]:
        if grant["suspended"] or grant["group"] not in groups:
            continue
        if not applies(grant["database"], database):
            continue
        lending.add(grant["group"])
        if table is None or not applies(grant["table"], table):
            continue
        if grant["read"] or grant["write"] or grant["schema"]:
            read = 1
        write |= grant["write"]
        schema |= grant["schema"]
    create, create_group = 0, -1
    for group in groups[:64]:
        if group in lending and creators.get(group, 0):
            create, create_group = 1, group
            break
    return (1, 0, read, write, schema, create, create_group)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        registry = json.load(f)
    for question in registry["questions"]:
        print(" ".join(str(v) for v in answer(registry, question)))


if __name__ == "__main__":
    main()
