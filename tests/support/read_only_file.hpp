#pragma once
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

class ArquivoSomenteLeitura {
public:
    explicit ArquivoSomenteLeitura(std::filesystem::path p) : p_(std::move(p)) {
        namespace fs = std::filesystem;
        fs::permissions(p_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (::geteuid() == 0) mudar_imutavel(true);
        travado_ = !std::ofstream(p_, std::ios::app).is_open();
    }
    ~ArquivoSomenteLeitura() {
        namespace fs = std::filesystem;
        mudar_imutavel(false);
        fs::permissions(p_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    ArquivoSomenteLeitura(const ArquivoSomenteLeitura&) = delete;
    ArquivoSomenteLeitura& operator=(const ArquivoSomenteLeitura&) = delete;

    bool travado() const { return travado_; }

private:
    void mudar_imutavel(bool ligar) {
        const int fd = ::open(p_.c_str(), O_RDONLY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            const int novo = ligar ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (novo != flags) ::ioctl(fd, FS_IOC_SETFLAGS, &novo);
        }
        ::close(fd);
    }

    std::filesystem::path p_;
    bool travado_ = false;
};

}  // namespace test_support
