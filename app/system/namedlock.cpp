#include "system/namedlock.h"

NamedLock::NamedLock(const QString &name, Scope scope)
    : name(name)
    , scope(scope)
{
}
