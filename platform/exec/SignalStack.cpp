#include "platform/exec/SignalStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace ob::plat {

namespace {

// The crash writer's handler formats, writes and walks the stack (the unwinder's frames are the
// deepest part); a sanitizer build's frames are larger still.
constexpr size_t kStackBytes = 64 * 1024;

size_t pageSize() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? size_t(page) : 4096;
}

size_t stackBytes() {
    const long least = ::sysconf(_SC_MINSIGSTKSZ);
    const size_t page = pageSize();
    const size_t wanted = std::max(kStackBytes, least > 0 ? 4 * size_t(least) : size_t(0));
    return (wanted + page - 1) / page * page;
}

// One thread's stack: installed when made, taken down before its memory goes when the thread
// ends (a thread that ends runs no handler on it).
class ThreadSignalStack {
public:
    ThreadSignalStack() {
        const size_t guard = pageSize(), size = stackBytes();
        void* mapped = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) return;
        // A handler that outgrows the stack faults on the guard instead of writing over whatever
        // lies below it.
        ::mprotect(mapped, guard, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(mapped) + guard;
        stack.ss_size = size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(mapped, guard + size);
            return;
        }
        mapped_ = mapped;
        length_ = guard + size;
    }
    ~ThreadSignalStack() {
        if (!mapped_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapped_, length_);
    }
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    bool installed() const { return mapped_ != nullptr; }

private:
    void* mapped_ = nullptr;
    size_t length_ = 0;
};

}  // namespace

bool ensureSignalStack() {
    thread_local const ThreadSignalStack stack;
    return stack.installed();
}

}  // namespace ob::plat
