/*
 * Loads a dbd into a private static database and turns the field descriptions of the requested
 * record types into plain structs. For each type found, a database entry walks its fields, and
 * each accepted one gets a kind, a numeric range and, for menus and device types, its choices. The
 * database is freed before returning, so the results hold copies only.
 */
#include <cstdio>

#include <dbStaticLib.h>
#include <dbBase.h>
#include <dbFldTypes.h>
#include <special.h>

#include "tssOperatorFuzzDbd.h"

namespace {

void rangeOf(dbfType type, double *lo, double *hi)
{
    switch (type) {
    case DBF_CHAR: *lo = -128; *hi = 127; break;
    case DBF_UCHAR: *lo = 0; *hi = 255; break;
    case DBF_SHORT: *lo = -32768; *hi = 32767; break;
    case DBF_USHORT: case DBF_ENUM: case DBF_MENU: case DBF_DEVICE: *lo = 0; *hi = 65535; break;
    case DBF_LONG: *lo = -2147483648.0; *hi = 2147483647.0; break;
    case DBF_ULONG: *lo = 0; *hi = 4294967295.0; break;
    case DBF_INT64: *lo = -9223372036854775808.0; *hi = 9223372036854775807.0; break;
    case DBF_UINT64: *lo = 0; *hi = 18446744073709551615.0; break;
    case DBF_FLOAT: *lo = -3.4e38; *hi = 3.4e38; break;
    default: *lo = -1.7e308; *hi = 1.7e308; break;
    }
}

} // namespace

bool tssReadWritableFields(const std::string &dbd, const std::vector<std::string> &types,
                           std::map<std::string, std::vector<tssDbdField>> &fields)
{
    DBBASE *pdbbase = NULL;
    if (dbReadDatabase(&pdbbase, dbd.c_str(), NULL, NULL) != 0 || !pdbbase) {
        std::fprintf(stderr, "tssOperatorFuzz: cannot read the dbd %s\n", dbd.c_str());
        return false;
    }
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    bool ok = true;
    for (const std::string &type : types) {
        // A missing type makes the result false but does not stop the loop: the other types are
        // still filled in, and the missing one gets no key in the map.
        if (dbFindRecordType(&entry, type.c_str()) != 0) {
            std::fprintf(stderr, "tssOperatorFuzz: the dbd %s has no record type %s\n", dbd.c_str(), type.c_str());
            ok = false;
            continue;
        }
        // Fields are appended to whatever the map already holds, so a type listed twice gets its
        // fields twice.
        std::vector<tssDbdField> &out = fields[type];
        for (long s = dbFirstField(&entry, 0); s == 0; s = dbNextField(&entry, 0)) {
            dbFldDes *fd = entry.pflddes;
            if (fd->special == SPC_NOMOD || fd->special == SPC_ATTRIBUTE || fd->field_type == DBF_NOACCESS)
                continue;
            tssDbdField f;
            f.name = fd->name;
            // Set for every kind, so lo and hi are never uninitialised: a DBF_SHORT gets -32768 to
            // 32767, while strings and links fall to the default range, which means nothing for
            // them.
            rangeOf(fd->field_type, &f.lo, &f.hi);
            switch (fd->field_type) {
            case DBF_STRING: f.kind = tssDbdField::text; break;
            case DBF_ENUM: f.kind = tssDbdField::enumeration; break;
            case DBF_MENU:
            case DBF_DEVICE: {
                f.kind = tssDbdField::menu;
                int n = dbGetNMenuChoices(&entry);
                char **choices = dbGetMenuChoices(&entry);
                // A null choice list leaves choices empty.
                for (int i = 0; choices && i < n; i++)
                    f.choices.push_back(choices[i]);
                break;
            }
            case DBF_INLINK:
            case DBF_OUTLINK:
            case DBF_FWDLINK: f.kind = tssDbdField::link; break;
            default: f.kind = tssDbdField::numeric; break;
            }
            out.push_back(f);
        }
    }
    // The entry refers into the database, so it must be finished before the base is freed.
    dbFinishEntry(&entry);
    dbFreeBase(pdbbase);
    return ok;
}
