// A program of the graphical subsystem that carries the launcher's resources
// (larkspur_windows_resources), so that resources_test.py can read them from
// a real executable and Windows' own loader can be asked about them.
//
//   resource-probe.exe               does nothing and exits 0
//   resource-probe.exe --load-icons  loads the icon group 32512 the way the
//                                    system does, and each of its sizes
//   resource-probe.exe --manifest    shows that the loader took the
//                                    manifest: comctl32.dll is version 6
//
// With --load-icons, for each size the icon must be found in the group as an
// entry of exactly that size, decode into an icon of that size, and, drawn on
// a background, leave the corner (outside the round emblem) untouched and
// cover the centre. LoadImageW must also give the 16 and 256 pixel icons.
// With --manifest, comctl32.dll must come from the side-by-side store of
// common controls 6 (the process's activation context is the manifest's).
// Failures are written to standard error; the exit code is the number of
// failed checks.
#include <array>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

#include <windows.h>

namespace {

constexpr WORD APPLICATION_ICON = 32512;
constexpr std::array<int, 6> ICON_SIZES{16, 24, 32, 48, 64, 256};
constexpr DWORD BACKGROUND = 0x00FF00FF;  // magenta, in a DIB's BGRA order
// The side-by-side folder of common controls 6 (architecture, name, key
// token, version), in lower case.
constexpr std::wstring_view COMMON_CONTROLS_6 =
    L"_microsoft.windows.common-controls_6595b64144ccf1df_6.";

struct IconOwner {
    HICON icon = nullptr;
    explicit IconOwner(HICON h) : icon(h) {}
    IconOwner(const IconOwner&) = delete;
    IconOwner& operator=(const IconOwner&) = delete;
    ~IconOwner() {
        if (icon) ::DestroyIcon(icon);
    }
};

int failures = 0;

void fail(int size, const char* what) {
    ++failures;
    std::fprintf(stderr, "%d px: %s (error %lu)\n", size, what, ::GetLastError());
}

// The width and height of the icon's colour bitmap.
bool icon_has_size(HICON icon, int size) {
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return false;
    BITMAP bitmap{};
    const HBITMAP measured = info.hbmColor ? info.hbmColor : info.hbmMask;
    const bool read = ::GetObjectW(measured, sizeof bitmap, &bitmap) != 0;
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    return read && bitmap.bmWidth == size;
}

// Draws the icon on a background and reads back the corner and the centre.
bool draws_emblem(HICON icon, int size) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = size;
    format.bmiHeader.biHeight = -size;  // top-down
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HDC dc = ::CreateCompatibleDC(nullptr);
    const HBITMAP target = ::CreateDIBSection(dc, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !target) {
        if (dc) ::DeleteDC(dc);
        return false;
    }
    const HGDIOBJ previous = ::SelectObject(dc, target);
    auto* pixels = static_cast<DWORD*>(bits);
    for (int i = 0; i < size * size; ++i)
        pixels[i] = BACKGROUND;
    const bool drawn = ::DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    ::GdiFlush();
    const DWORD corner = pixels[0] & 0x00FFFFFF;
    const DWORD centre = pixels[(size / 2) * size + size / 2] & 0x00FFFFFF;
    ::SelectObject(dc, previous);
    ::DeleteObject(target);
    ::DeleteDC(dc);
    return drawn && corner == BACKGROUND && centre != BACKGROUND;
}

void check_group_entry(HMODULE module, BYTE* group, int size) {
    const int id = ::LookupIconIdFromDirectoryEx(group, TRUE, size, size, LR_DEFAULTCOLOR);
    const HRSRC found = id ? ::FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON) : nullptr;
    const HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
    auto* bits = loaded ? static_cast<BYTE*>(::LockResource(loaded)) : nullptr;
    if (!bits) return fail(size, "no image of the group for this size");
    const DWORD length = ::SizeofResource(module, found);
    // The image must be this size without scaling: asked for at size 0
    // (the image's own size), it must come out at the requested one.
    IconOwner icon(::CreateIconFromResourceEx(bits, length, TRUE, 0x00030000, 0, 0, 0));
    if (!icon.icon) return fail(size, "the image does not decode");
    if (!icon_has_size(icon.icon, size)) return fail(size, "the image has another size");
    if (!draws_emblem(icon.icon, size)) {
        return fail(size, "drawn, the image is not a round emblem on a transparent square");
    }
}

int load_icons() {
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const HRSRC group_resource =
        ::FindResourceW(module, MAKEINTRESOURCEW(APPLICATION_ICON), RT_GROUP_ICON);
    const HGLOBAL group_loaded = group_resource ? ::LoadResource(module, group_resource) : nullptr;
    auto* group = group_loaded ? static_cast<BYTE*>(::LockResource(group_loaded)) : nullptr;
    if (!group) {
        fail(0, "no icon group 32512");
        return failures;
    }
    for (const int size : ICON_SIZES)
        check_group_entry(module, group, size);

    for (const int size : {16, 256}) {
        const auto image = ::LoadImageW(module, MAKEINTRESOURCEW(APPLICATION_ICON), IMAGE_ICON,
                                        size, size, LR_DEFAULTCOLOR);
        IconOwner icon(static_cast<HICON>(image));
        if (!icon.icon) {
            fail(size, "LoadImageW found no icon");
        } else if (!icon_has_size(icon.icon, size)) {
            fail(size, "LoadImageW gave another size");
        }
    }
    return failures;
}

// The manifest asks for common controls 6; the loader then takes comctl32.dll
// from the side-by-side store instead of the system folder. (Wine's copy
// reports version 5 from DllGetVersion either way, so the folder is asked.)
int check_manifest() {
    const HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
    std::array<wchar_t, MAX_PATH> path{};
    if (!controls || !::GetModuleFileNameW(controls, path.data(), path.size())) {
        fail(0, "comctl32.dll does not load");
        return failures;
    }
    std::wstring folder(path.data());
    for (auto& c : folder)
        c = static_cast<wchar_t>(std::towlower(c));
    if (folder.find(COMMON_CONTROLS_6) == std::wstring::npos) {
        ++failures;
        std::fprintf(stderr, "comctl32.dll is %ls, not the side-by-side version 6\n", path.data());
    }
    return failures;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
    if (std::wcscmp(command_line, L"--load-icons") == 0) return load_icons();
    if (std::wcscmp(command_line, L"--manifest") == 0) return check_manifest();
    return 0;
}
