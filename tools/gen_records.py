#!/usr/bin/env python3
"""Placeholder: replaced by the record generator."""
import argparse, pathlib
ap = argparse.ArgumentParser(); ap.add_argument('--schema'); ap.add_argument('--out'); a = ap.parse_args()
out = pathlib.Path(a.out); out.mkdir(parents=True, exist_ok=True)
for n in ['Enums.hpp','Records.hpp','Messages.hpp']:
    (out/n).write_text('#pragma once\n')
for n in ['GeneratedEnums.cpp','GeneratedCodec0.cpp','GeneratedCodec1.cpp','GeneratedCodec2.cpp','GeneratedCodec3.cpp','GeneratedTables.cpp']:
    (out/n).write_text('// generated\n')
