#include "process/filetrust.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace {

// Rights that change an object: its data, its entries, its name, its rights or its owner.
const ACCESS_MASK changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER
                               | GENERIC_WRITE | GENERIC_ALL;
// Above the file's own folder only what renames the entry on the path matters: adding files
// or folders there (as every user may at C:\) changes nothing below.
const ACCESS_MASK renameRights = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | FILE_DELETE_CHILD;

struct LocalFreer {
    void operator()(void *memory) const { ::LocalFree(memory); }
};
using LocalSid = std::unique_ptr<void, LocalFreer>;

LocalSid sidOf(const wchar_t *text)
{
    PSID sid = nullptr;
    return LocalSid(::ConvertStringSidToSidW(text, &sid) ? sid : nullptr);
}

// SYSTEM, Administrators and TrustedInstaller.
bool isSystems(PSID sid)
{
    static const LocalSid systems[] = {
        sidOf(L"S-1-5-18"),
        sidOf(L"S-1-5-32-544"),
        sidOf(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"),
    };
    for (const LocalSid &system : systems) {
        if (system && ::EqualSid(sid, system.get()))
            return true;
    }
    return false;
}

// The user's, or the system's.
bool trusted(PSID sid, PSID user)
{
    return ::IsValidSid(sid) && ((user && ::EqualSid(sid, user)) || isSystems(sid));
}

// The user this process runs as; empty when the system does not say.
std::unique_ptr<char[]> currentUser()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> user(size ? new char[size] : nullptr);
    if (!user || !::GetTokenInformation(token, TokenUser, user.get(), size, &size))
        user.reset();
    ::CloseHandle(token);
    return user;
}

// Who may change the object at the path. Its own rights: a link or junction there is not
// followed, as whoever may change it may point it elsewhere. Unreadable rights count as open.
OpenTo openAt(const QString &path, PSID user, PathPlace place)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE object = ::CreateFileW(name.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (object == INVALID_HANDLE_VALUE)
        return OpenTo::Writers;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &descriptor);
    ::CloseHandle(object);
    if (status != ERROR_SUCCESS)
        return OpenTo::Writers;
    const OpenTo open = openTo(descriptor, user, place);
    ::LocalFree(descriptor);
    return open;
}

// Why others may change the file at the path, or a folder above it; empty when nobody may.
QString whyPathMayChange(const QString &path, PSID user)
{
    const QFileInfo file(path);
    switch (openAt(file.absoluteFilePath(), user, PathPlace::Program)) {
    case OpenTo::ItsOwner:
        return QStringLiteral("файл другого пользователя");
    case OpenTo::Writers:
        return QStringLiteral("файл могут менять другие пользователи");
    case OpenTo::Nobody:
        break;
    }
    QDir folder = file.absoluteDir();
    PathPlace place = PathPlace::ItsFolder;
    for (;;) {
        const QString name = QDir::toNativeSeparators(folder.absolutePath());
        switch (openAt(folder.absolutePath(), user, place)) {
        case OpenTo::ItsOwner:
            return QStringLiteral("папка другого пользователя (%1)").arg(name);
        case OpenTo::Writers:
            return QStringLiteral("папку могут менять другие пользователи (%1)").arg(name);
        case OpenTo::Nobody:
            break;
        }
        if (folder.isRoot() || !folder.cdUp())
            return QString();
        place = PathPlace::FolderAbove;
    }
}

// Where the links and junctions on the path lead; empty when the system does not say.
QString finalPath(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    // Asking for the name needs no rights; backup semantics open a folder as well.
    const HANDLE object = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (object == INVALID_HANDLE_VALUE)
        return QString();
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(object, resolved.data(), DWORD(resolved.size()), flags);
    // Too small a buffer: the length said is the size it needs.
    if (length >= resolved.size()) {
        resolved.resize(length);
        length = ::GetFinalPathNameByHandleW(object, resolved.data(), DWORD(resolved.size()), flags);
    }
    ::CloseHandle(object);
    if (length == 0 || length >= resolved.size())
        return QString();
    return withoutLongPathPrefix(QString::fromWCharArray(resolved.data(), int(length)));
}

} // namespace

OpenTo openTo(void *descriptor, void *user, PathPlace place)
{
    // The owner may always read and rewrite the DACL, whatever it says.
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || !owner || !trusted(owner, user))
        return OpenTo::ItsOwner;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return OpenTo::Writers;
    // No DACL at all lets everyone do anything.
    if (!present || !dacl)
        return OpenTo::Writers;
    ACCESS_MASK harmful = place == PathPlace::FolderAbove ? renameRights : changeRights;
    if (place == PathPlace::ItsFolder)
        harmful |= FILE_DELETE_CHILD;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return OpenTo::Writers;
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        // Deny entries grant nothing; inherit-only ones apply to what is made inside, not to the object.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        // A callback entry has the same shape up to its SID; its condition may hold.
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        if ((allowed->Mask & harmful) == 0)
            continue;
        if (!trusted(const_cast<DWORD *>(&allowed->SidStart), user))
            return OpenTo::Writers;
    }
    return OpenTo::Nobody;
}

QString withoutLongPathPrefix(const QString &path)
{
    if (path.startsWith(QLatin1String("\\\\?\\UNC\\"), Qt::CaseInsensitive))
        return QLatin1String("\\\\") + path.mid(8);
    if (path.startsWith(QLatin1String("\\\\?\\")))
        return path.mid(4);
    return path;
}

QString whyOthersMayChange(const QString &program)
{
    const std::unique_ptr<char[]> token = currentUser();
    PSID user = token ? reinterpret_cast<TOKEN_USER *>(token.get())->User.Sid : nullptr;
    // The path as given, its links and junctions included, then the one they lead to.
    const QString given = QFileInfo(program).absoluteFilePath();
    const QString why = whyPathMayChange(given, user);
    if (!why.isEmpty())
        return why;
    const QString resolved = QDir::fromNativeSeparators(finalPath(given));
    if (resolved.isEmpty())
        return QStringLiteral("не узнать, куда ведёт путь к файлу");
    return resolved.compare(given, Qt::CaseInsensitive) == 0 ? QString() : whyPathMayChange(resolved, user);
}
