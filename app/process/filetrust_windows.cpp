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

// True when the object's rights cannot be read, or let others change it.
bool othersMayChangeAt(const QString &path, PSID user, PathPlace place)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    const bool others = othersMayChange(descriptor, user, place);
    ::LocalFree(descriptor);
    return others;
}

} // namespace

bool othersMayChange(void *descriptor, void *user, PathPlace place)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        return true;
    // No DACL at all lets everyone do anything.
    if (!present || !dacl)
        return true;
    ACCESS_MASK harmful = place == PathPlace::FolderAbove ? renameRights : changeRights;
    if (place == PathPlace::ItsFolder)
        harmful |= FILE_DELETE_CHILD;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return true;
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
        const PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if (!::IsValidSid(sid) || !((user && ::EqualSid(sid, user)) || isSystems(sid)))
            return true;
    }
    return false;
}

QString whyOthersMayChange(const QString &program)
{
    const std::unique_ptr<char[]> token = currentUser();
    PSID user = token ? reinterpret_cast<TOKEN_USER *>(token.get())->User.Sid : nullptr;
    const QFileInfo file(program);
    if (othersMayChangeAt(file.absoluteFilePath(), user, PathPlace::Program))
        return QStringLiteral("файл могут менять другие пользователи");
    QDir folder = file.absoluteDir();
    PathPlace place = PathPlace::ItsFolder;
    for (;;) {
        if (othersMayChangeAt(folder.absolutePath(), user, place))
            return QStringLiteral("папку могут менять другие пользователи (%1)")
                    .arg(QDir::toNativeSeparators(folder.absolutePath()));
        if (folder.isRoot() || !folder.cdUp())
            return QString();
        place = PathPlace::FolderAbove;
    }
}
