#!/usr/bin/python3
# Checks a bill of materials that fwpack --sbom wrote, for tests/sbom_test.cpp, and prints what it
# says in one form for both formats, so that the test compares the two documents with each other
# and with the image:
#
#   image CREATED UUID NAME SHA1 SHA256 SHA512 PROPERTIES
#   entry N NAME SHA1 SHA256 SHA512 PROPERTIES
#
# one word a tab, NAME as a JSON string, PROPERTIES the "fwpack:" facts as name=value words (values
# as JSON strings). The document must be UTF-8 JSON without repeated member names.
#
# Usage: sbom_check.py cyclonedx SCHEMA_DIR FILE   validated against bom-1.6 and what it refers to
#                                                  (SCHEMA_DIR "-": not validated)
#        sbom_check.py spdx FILE                   checked against the required fields of SPDX 2.3
import json
import os
import re
import sys
import warnings


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def load(path):
    def no_repeats(pairs):
        names = [name for name, _ in pairs]
        if len(names) != len(set(names)):
            fail("repeated member name in %s" % names)
        return dict(pairs)

    with open(path, encoding="utf-8", errors="strict") as f:
        return json.load(f, object_pairs_hook=no_repeats)


def validate_cyclonedx(schema_dir, doc):
    import jsonschema

    warnings.simplefilter("ignore", DeprecationWarning)
    # The schemas refer to each other by file name, resolved against their published address.
    store = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".schema.json"):
            with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
                store["http://cyclonedx.org/schema/" + name] = json.load(f)
    schema = store["http://cyclonedx.org/schema/bom-1.6.SNAPSHOT.schema.json"]
    resolver = jsonschema.RefResolver("http://cyclonedx.org/schema/bom-1.6.SNAPSHOT.schema.json", schema, store=store)
    validator = jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    if errors:
        fail("\n".join("%s: %s" % ("/".join(map(str, e.absolute_path)), e.message) for e in errors[:20]))


# SPDX 2.3: the fields a document, a package, a file, an annotation and a relationship must have,
# and the form of their values.
SPDX_ID = r"SPDXRef-[A-Za-z0-9.-]+"
DATE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
CHECKSUM_LENGTHS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE", "FIRMWARE", "SOURCE",
            "ARCHIVE", "FILE", "INSTALL", "OTHER"}
RELATIONSHIPS = {"DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "COPY_OF", "DEPENDS_ON", "OTHER"}
SPDX_REQUIRED = {
    "document": [("spdxVersion", r"SPDX-2\.3"), ("dataLicense", r"CC0-1\.0"), ("SPDXID", r"SPDXRef-DOCUMENT"),
                 ("name", r".+"), ("documentNamespace", r"[a-z][a-z0-9+.-]*:[^#\s]+")],
    "creationInfo": [("created", DATE)],
    "package": [("SPDXID", SPDX_ID), ("name", r".+"), ("downloadLocation", r".+")],
    "file": [("SPDXID", SPDX_ID), ("fileName", r".+")],
    "annotation": [("annotationDate", DATE), ("annotationType", r"REVIEW|OTHER"),
                   ("annotator", r"(Person|Organization|Tool): .+"), ("comment", r"(?s).*")],
    "relationship": [("spdxElementId", SPDX_ID), ("relationshipType", "|".join(RELATIONSHIPS)),
                     ("relatedSpdxElement", SPDX_ID + "|NONE|NOASSERTION")],
}


def require(kind, obj):
    if not isinstance(obj, dict):
        fail("%s is not an object" % kind)
    for field, pattern in SPDX_REQUIRED[kind]:
        value = obj.get(field)
        if not isinstance(value, str) or not re.fullmatch(pattern, value):
            fail("%s %s: %r is not %s" % (kind, field, value, pattern))


def require_checksums(kind, obj, needed):
    sums = obj.get("checksums", [])
    for c in sums:
        length = CHECKSUM_LENGTHS.get(c.get("algorithm"))
        if not length or not re.fullmatch("[0-9a-f]{%d}" % length, c.get("checksumValue", "")):
            fail("%s checksum %r" % (kind, c))
    if needed not in [c["algorithm"] for c in sums]:
        fail("%s has no %s checksum" % (kind, needed))


def validate_spdx(doc):
    require("document", doc)
    require("creationInfo", doc.get("creationInfo"))
    creators = doc["creationInfo"].get("creators")
    if not creators or not all(re.fullmatch(r"(Person|Organization|Tool): .+", c) for c in creators):
        fail("creationInfo creators: %r" % creators)
    ids = ["SPDXRef-DOCUMENT"]
    for p in doc.get("packages", []):
        require("package", p)
        ids.append(p["SPDXID"])
        if p.get("filesAnalyzed", True):
            code = p.get("packageVerificationCode", {}).get("packageVerificationCodeValue", "")
            if not re.fullmatch("[0-9a-f]{40}", code):
                fail("package %s: files analyzed without a verification code" % p["SPDXID"])
        if "primaryPackagePurpose" in p and p["primaryPackagePurpose"] not in PURPOSES:
            fail("package purpose %r" % p["primaryPackagePurpose"])
        require_checksums("package", p, "SHA1")
        for a in p.get("annotations", []):
            require("annotation", a)
    for f in doc.get("files", []):
        require("file", f)
        ids.append(f["SPDXID"])
        require_checksums("file", f, "SHA1")
        for a in f.get("annotations", []):
            require("annotation", a)
    if len(ids) != len(set(ids)):
        fail("repeated SPDXID")
    for r in doc.get("relationships", []):
        require("relationship", r)
        for end in (r["spdxElementId"], r["relatedSpdxElement"]):
            if end.startswith("SPDXRef-") and end not in ids:
                fail("relationship to an element the document lacks: %r" % r)


def line(kind, name, digests, properties, *rest):
    words = [kind, *rest, json.dumps(name), digests["SHA-1"], digests["SHA-256"], digests["SHA-512"]]
    words += ["%s=%s" % (k[len("fwpack:"):], json.dumps(v)) for k, v in properties if k.startswith("fwpack:")]
    return "\t".join(words)


def summary_cyclonedx(doc):
    meta = doc["metadata"]
    image = meta["component"]

    def digests(c):
        return {h["alg"]: h["content"] for h in c["hashes"]}

    def props(c):
        return [(p["name"], p["value"]) for p in c.get("properties", [])]

    serial = doc["serialNumber"][len("urn:uuid:"):]
    out = [line("image", image["name"], digests(image), props(image), meta["timestamp"], serial)]
    for c in doc["components"]:
        entry = c["bom-ref"][len("entry-"):]
        out.append(line("entry", c["name"], digests(c), props(c), entry))
    return out


def summary_spdx(doc):
    names = {"SHA1": "SHA-1", "SHA256": "SHA-256", "SHA512": "SHA-512"}

    def digests(e):
        return {names[c["algorithm"]]: c["checksumValue"] for c in e["checksums"]}

    def props(e):
        return [tuple(a["comment"].split("=", 1)) for a in e.get("annotations", [])]

    image = doc["packages"][0]
    serial = doc["documentNamespace"][len("urn:uuid:"):]
    out = [line("image", image["name"], digests(image), props(image), doc["creationInfo"]["created"], serial)]
    for f in doc["files"]:
        entry = f["SPDXID"][len("SPDXRef-Entry-"):]
        out.append(line("entry", f["fileName"][len("./"):], digests(f), props(f), entry))
    return out


def main(argv):
    if len(argv) == 4 and argv[1] == "cyclonedx":
        doc = load(argv[3])
        if argv[2] != "-":
            validate_cyclonedx(argv[2], doc)
        lines = summary_cyclonedx(doc)
    elif len(argv) == 3 and argv[1] == "spdx":
        doc = load(argv[2])
        validate_spdx(doc)
        lines = summary_spdx(doc)
    else:
        fail("usage: sbom_check.py cyclonedx SCHEMA_DIR FILE | spdx FILE")
    print("\n".join(lines))


main(sys.argv)
