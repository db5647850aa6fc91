/* The writable fields of record types, as a dbd declares them: read with
 * the static database access library, in a file of its own, since its
 * headers and those of the Channel Access client cannot share one. */
#ifndef INC_tssOperatorFuzzDbd_H
#define INC_tssOperatorFuzzDbd_H

#include <map>
#include <string>
#include <vector>

struct tssDbdField {
    enum Kind { numeric, menu, enumeration, text, link } kind;
    std::string name;
    std::vector<std::string> choices;   /* a menu's or the device types' */
    double lo, hi;                      /* the range of a numeric type */
};

/* The fields of each type not marked SPC_NOMOD; false (and a message)
 * when the dbd cannot be read or lacks a type. */
bool tssReadWritableFields(const std::string &dbd, const std::vector<std::string> &types,
                           std::map<std::string, std::vector<tssDbdField>> &fields);

#endif /* INC_tssOperatorFuzzDbd_H */
