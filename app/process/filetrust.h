#ifndef FILETRUST_H
#define FILETRUST_H

#include <QString>

// Whether another program's file may be run by us: nobody but the user and the system can
// change the file, nor any folder above it (a folder that others may change lets them
// swap the file, or put a library beside it that the program loads first), on the path as
// given nor on the one its links lead to. Empty when nobody else can; else why not, for the log.
QString whyOthersMayChange(const QString &program);

#ifdef Q_OS_WIN
// The place of an object on the program's path: what others may do to it decides by place.
enum class PathPlace {
    Program,       // the file itself
    ItsFolder,     // where a library beside it would be loaded from
    FolderAbove,   // only its entries' renaming matters: new entries in it change nothing on the path
};

// Who besides the user, SYSTEM, Administrators and TrustedInstaller may change an object.
enum class OpenTo {
    Nobody,
    ItsOwner,  // another owns it, or no owner is named: an owner may always rewrite the DACL
    Writers,   // the DACL lets another change it at its place
};

// Whom the security descriptor leaves the object open to at that place. The descriptor and
// the user are a PSECURITY_DESCRIPTOR and a PSID.
OpenTo openTo(void *descriptor, void *user, PathPlace place);

// A path as GetFinalPathNameByHandleW gives it, without its \\?\ or \\?\UNC\ prefix.
QString withoutLongPathPrefix(const QString &path);
#endif

#endif // FILETRUST_H
