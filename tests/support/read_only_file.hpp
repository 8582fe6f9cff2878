#pragma once
// Files and folders that refuse writes, as a file open in another program or a
// read-only share does.
//
// A record file that refuses writes for the lifetime of the guard: read-only,
// and for the superuser (who writes through permissions) also immutable, so a
// rename over it fails as well. `travado()` is false when this machine cannot
// make it so (the test then skips).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace test_support {

// Sets or clears the immutable flag of a file or folder (the superuser's way of
// making it refuse writes); does nothing where the file system has no such flag.
inline void mudar_imutavel(const std::filesystem::path& p, bool ligar) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        const int novo = ligar ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (novo != flags) ::ioctl(fd, FS_IOC_SETFLAGS, &novo);
    }
    ::close(fd);
}

class ArquivoSomenteLeitura {
public:
    explicit ArquivoSomenteLeitura(std::filesystem::path p) : p_(std::move(p)) {
        namespace fs = std::filesystem;
        fs::permissions(p_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (::geteuid() == 0) mudar_imutavel(p_, true);
        travado_ = !std::ofstream(p_, std::ios::app).is_open();
    }
    ~ArquivoSomenteLeitura() {
        namespace fs = std::filesystem;
        mudar_imutavel(p_, false);
        fs::permissions(p_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    ArquivoSomenteLeitura(const ArquivoSomenteLeitura&) = delete;
    ArquivoSomenteLeitura& operator=(const ArquivoSomenteLeitura&) = delete;

    bool travado() const { return travado_; }

private:
    std::filesystem::path p_;
    bool travado_ = false;
};

// A folder where no new file can be made for the lifetime of the guard (a
// temporary beside a file being replaced included): read-only, and for the
// superuser also immutable. The files already in it stay writable in place.
// `travado()` is false when this machine cannot make it so.
class PastaSomenteLeitura {
public:
    explicit PastaSomenteLeitura(std::filesystem::path p) : p_(std::move(p)) {
        namespace fs = std::filesystem;
        fs::permissions(p_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (::geteuid() == 0) mudar_imutavel(p_, true);
        const auto sonda = p_ / ".sonda-de-escrita";
        travado_ = !std::ofstream(sonda).is_open();
        std::error_code ec;
        if (!travado_) fs::remove(sonda, ec);
    }
    ~PastaSomenteLeitura() {
        mudar_imutavel(p_, false);
        std::filesystem::permissions(p_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    }
    PastaSomenteLeitura(const PastaSomenteLeitura&) = delete;
    PastaSomenteLeitura& operator=(const PastaSomenteLeitura&) = delete;

    bool travado() const { return travado_; }

private:
    std::filesystem::path p_;
    bool travado_ = false;
};

}  // namespace test_support
