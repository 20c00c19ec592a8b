#include "platform/diag/CrashWriter.h"

#include "platform/exec/SignalStack.h"
#include "platform/store/Folders.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>

namespace ob::plat {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared at install time: inside the handler nothing may
// allocate, lock or format through stdio.
struct Prepared {
    char folder[1024] = {};
    char processName[64] = {};
    char bundleId[128] = {};
    char version[64] = {};
    char buildId[64] = {};
};

Prepared prepared;
std::atomic<bool> writing{false};

// A small fixed buffer the handler fills without the C library's formatting.
struct Line {
    char text[512];
    size_t size = 0;
    void add(const char* s) {
        while (*s && size < sizeof text) text[size++] = *s++;
    }
    void addChar(char c) {
        if (size < sizeof text) text[size++] = c;
    }
    void addUnsigned(unsigned long long value, int minDigits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        for (int i = n; i < minDigits; ++i) addChar('0');
        while (n) addChar(digits[--n]);
    }
    void addHex(unsigned long long value) {
        add("0x");
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value);
        while (n) addChar(digits[--n]);
    }
    // JSON string contents: the prepared texts hold no quotes or controls, but keep it sure.
    void addJsonSafe(const char* s) {
        for (; *s; ++s)
            if (*s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20) addChar(*s);
    }
};

void writeLine(int fd, const Line& line) {
    size_t done = 0;
    while (done < line.size) {
        const ssize_t n = ::write(fd, line.text + done, line.size - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += size_t(n);
    }
}

// Civil date from days since 1970 (Howard Hinnant's algorithm): no locale, no time-zone lock.
void civil(long long days, long long& year, unsigned& month, unsigned& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = (long long)yoe + era * 400 + (month <= 2);
}

// "yyyy-MM-dd-HHmmss" in UTC: local time would need the time-zone lock.
void addStamp(Line& line, time_t now) {
    long long year;
    unsigned month, day;
    const long long secs = now;
    long long days = secs / 86400;
    long long rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    civil(days, year, month, day);
    line.addUnsigned((unsigned long long)(year < 0 ? 0 : year), 4);
    line.addChar('-');
    line.addUnsigned(month, 2);
    line.addChar('-');
    line.addUnsigned(day, 2);
    line.addChar('-');
    line.addUnsigned((unsigned long long)(rest / 3600), 2);
    line.addUnsigned((unsigned long long)(rest / 60 % 60), 2);
    line.addUnsigned((unsigned long long)(rest % 60), 2);
}

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

int openReport(time_t now) {
    Line path;
    path.add(prepared.folder);
    path.addChar('/');
    path.add(prepared.processName);
    path.addChar('-');
    addStamp(path, now);
    const size_t stem = path.size;
    path.add(".ips");
    path.addChar('\0');
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.text, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Two crashes within one second (or a planted name): this process's id makes it unique.
        path.size = stem;
        path.addChar('-');
        path.addUnsigned((unsigned long long)getpid());
        path.add(".ips");
        path.addChar('\0');
        fd = ::open(path.text, flags, 0600);
    }
    return fd;
}

void writeReport(int sig, const siginfo_t* info) {
    const time_t now = ::time(nullptr);
    ::mkdir(prepared.folder, 0700);
    const int fd = openReport(now);
    if (fd < 0) return;

    Line header;
    header.add("{\"bundleID\":\"");
    header.addJsonSafe(prepared.bundleId);
    header.add("\",\"version\":\"");
    header.addJsonSafe(prepared.version);
    header.add("\",\"time\":\"");
    addStamp(header, now);
    header.add("Z\"}\n");
    writeLine(fd, header);

    Line body;
    body.add("signal: ");
    body.add(signalName(sig));
    body.add(" (");
    body.addUnsigned((unsigned long long)sig);
    body.add(")\naddress: ");
    body.addHex(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
    char thread[17] = {};
    ::prctl(PR_GET_NAME, thread, 0, 0, 0);
    body.add("\nthread: ");
    body.addJsonSafe(thread);
    body.add("\nbuild id: ");
    body.add(prepared.buildId[0] ? prepared.buildId : "-");
    body.add("\nbacktrace:\n");
    writeLine(fd, body);

    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    // One report per process, even when several threads fault together.
    if (!writing.exchange(true)) writeReport(sig, info);
    // SA_RESETHAND restored the default action: the signal, raised again, ends the process
    // once this handler returns (a fault re-executes and ends it too).
    ::raise(sig);
}

void copyText(char* to, size_t capacity, const std::string& text) {
    const size_t n = std::min(capacity - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The main program's GNU build id as hex, found once at install time.
int findBuildId(dl_phdr_info* info, size_t, void* out) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        size_t left = header.p_memsz;
        while (left >= sizeof(ElfW(Nhdr))) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const size_t nameSize = (note->n_namesz + 3) & ~size_t(3);
            const size_t descSize = (note->n_descsz + 3) & ~size_t(3);
            const size_t total = sizeof(ElfW(Nhdr)) + nameSize + descSize;
            if (total > left) break;
            if (note->n_type == NT_GNU_BUILD_ID) {
                const unsigned char* desc = at + sizeof(ElfW(Nhdr)) + nameSize;
                char* hex = static_cast<char*>(out);
                size_t n = 0;
                for (size_t j = 0; j < note->n_descsz && n + 2 < 64; ++j) {
                    hex[n++] = "0123456789abcdef"[desc[j] >> 4];
                    hex[n++] = "0123456789abcdef"[desc[j] & 15];
                }
                hex[n] = '\0';
                return 1;
            }
            at += total;
            left -= total;
        }
    }
    return 1;  // only the first object, the program itself
}

}  // namespace

std::filesystem::path crashFolder() {
    return folders::base(folders::Kind::state) / std::string(kBundleIdentifier) / "crash";
}

Status installCrashWriter(const CrashWriterConfig& config) {
    const std::filesystem::path folder = config.folder.empty() ? crashFolder() : config.folder;
    if (folder.native().size() >= sizeof prepared.folder) return SysError{ENAMETOOLONG};
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
    copyText(prepared.folder, sizeof prepared.folder, folder.native());
    copyText(prepared.processName, sizeof prepared.processName, config.processName);
    copyText(prepared.bundleId, sizeof prepared.bundleId, config.bundleId);
    copyText(prepared.version, sizeof prepared.version, config.version);
    ::dl_iterate_phdr(findBuildId, prepared.buildId);

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // This thread's alternate stack; the threads the program starts make their own.
    if (!ensureSignalStack()) return SysError{ENOMEM};

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        if (::sigaction(sig, &action, nullptr) != 0) return SysError{errno};
    return Status::success();
}

}  // namespace ob::plat
