// The top-level failure report. Building its text needs no heap memory, since the commonest
// failure that reaches it is a memory request that could not be met.
#include "ui/FailureReport.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <typeinfo>

#include "names/NameRules.h"

namespace qba::ui {

namespace {

// The return address of the last throw: a place in the code that raised the failure. The linker
// routes every throw of the program through the wrapper below (-Wl,--wrap=__cxa_throw).
const void* LastThrowAddress = nullptr;
bool Reporting = false;

const char* ExceptionKind(const char* fallback) noexcept
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return fallback;
    int status = 0;
    // The demangled name comes from malloc; when that fails too, the mangled name still says it.
    const char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    return status == 0 && readable ? readable : type->name();
}

const char* FileNamePart(const char* path) noexcept
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (qba::IsSeparator(*p))
            name = p + 1;
    return name;
}

[[noreturn]] void ShowReport(const char* kind, const char* message, const void* address) noexcept
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        module = GetModuleHandleA(nullptr);
    char modulePath[MAX_PATH] = {};
    GetModuleFileNameA(module, modulePath, MAX_PATH);
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);

    char text[1024];
    FormatFailureReport(text, sizeof text, kind, FileNamePart(modulePath), offset, message);
    MessageBoxA(nullptr, text, "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    ExitProcess(1);
}

struct SystemFailure {
    DWORD code;
    const char* kind;
    const char* message;
};

const SystemFailure kSystemFailures[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Division by zero"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "A page of memory could not be read"},
};

// The filter of last resort: the system calls it for a structured exception that no frame handles.
LONG WINAPI ReportSystemFailure(EXCEPTION_POINTERS* pointers)
{
    if (Reporting)
        ExitProcess(1);
    Reporting = true;
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    char kind[32];
    std::snprintf(kind, sizeof kind, "EXCEPTION_%08lX", static_cast<unsigned long>(record->ExceptionCode));
    const char* name = kind;
    const char* message = "System failure";
    for (const SystemFailure& failure : kSystemFailures)
        if (failure.code == record->ExceptionCode) {
            name = failure.kind;
            message = failure.message;
        }
    ShowReport(name, message, record->ExceptionAddress);
}

// A C++ failure that left a noexcept function or found no handler at all.
[[noreturn]] void ReportTermination() noexcept
{
    if (std::current_exception())
        ReportUnhandledFailure();
    Reporting = true;
    ShowReport("std::terminate", "The program ended abnormally", __builtin_return_address(0));
}

} // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* exception, void* type, void* destructor);

[[noreturn]] void __wrap___cxa_throw(void* exception, void* type, void* destructor)
{
    LastThrowAddress = __builtin_return_address(0);
    __real___cxa_throw(exception, type, destructor);
}
}

char* FormatFailureReport(char* out, std::size_t size, const char* kind, const char* module,
                          std::uintptr_t address, const char* message) noexcept
{
    const std::size_t length = std::strlen(message);
    const char* stop = length > 0 && message[length - 1] == '.' ? "" : ".";
    std::snprintf(out, size, "Exception %s in module %s at %08lX.\r\n%s%s\r\n", kind, module,
                  static_cast<unsigned long>(address), message, stop);
    return out;
}

void ReportUnhandledFailure() noexcept
{
    // A failure while the report's box is up (its loop dispatches the main window's messages)
    // ends the process at once.
    if (Reporting)
        ExitProcess(1);
    Reporting = true;

    const void* address = LastThrowAddress ? LastThrowAddress : __builtin_return_address(0);
    const char* kind = "unknown";
    const char* message = "An unknown failure occurred";
    try {
        throw;
    } catch (const std::bad_alloc&) {
        kind = ExceptionKind("std::bad_alloc");
        message = "Out of memory";
    } catch (const std::exception& failure) {
        kind = ExceptionKind("std::exception");
        message = failure.what();
    } catch (...) {
        kind = ExceptionKind(kind);
    }

    ShowReport(kind, message, address);
}

void InstallSystemFailureReport() noexcept
{
    SetUnhandledExceptionFilter(ReportSystemFailure);
    std::set_terminate(ReportTermination);
}

} // namespace qba::ui
