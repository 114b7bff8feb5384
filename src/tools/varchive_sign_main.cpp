// varchive-sign: the maker's side of signed updates.
//   varchive-sign keygen KEY_FILE               a new key pair: the private key into
//                                              KEY_FILE (0600), the public key printed
//                                              (for Updater/PublicKey)
//   varchive-sign sign KEY_FILE FILE            writes FILE.sig, the signature of FILE
//   varchive-sign sign-reply KEY_FILE NONCE BODY_FILE
//                                              prints the signature of a central server
//                                              reply (BODY_FILE "-": standard input) for
//                                              the agent's nonce
// Exit status: 0 done, 1 failed, 2 bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_digest.h"
#include "common/update_signature.h"

namespace {

std::string ReadAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileOrThrow(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return ReadAll(in);
}

int Usage() {
    std::cerr << "usage: varchive-sign keygen KEY_FILE\n"
                 "       varchive-sign sign KEY_FILE FILE\n"
                 "       varchive-sign sign-reply KEY_FILE NONCE BODY_FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen") {
            const va::KeyPair pair = va::NewKeyPair();
            const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error("cannot make " + args[1] + " (it must not exist)");
            const bool written = ::write(fd, pair.private_pem.data(), pair.private_pem.size()) ==
                                 ssize_t(pair.private_pem.size());
            ::close(fd);
            if (!written) throw std::runtime_error("cannot write " + args[1]);
            std::cout << pair.public_base64 << "\n";
            return 0;
        }
        if (args.size() == 3 && args[0] == "sign") {
            const std::string digest = va::FileSha256(args[2]);
            if (digest.empty()) throw std::runtime_error("cannot read " + args[2]);
            const std::string signature =
                va::SignMessage(ReadFileOrThrow(args[1]), va::SignedFileMessage(digest));
            std::ofstream out(args[2] + ".sig", std::ios::binary | std::ios::trunc);
            out << signature << "\n";
            if (!out.flush()) throw std::runtime_error("cannot write " + args[2] + ".sig");
            return 0;
        }
        if (args.size() == 4 && args[0] == "sign-reply") {
            const std::string body = args[3] == "-" ? ReadAll(std::cin) : ReadFileOrThrow(args[3]);
            std::cout << va::SignMessage(ReadFileOrThrow(args[1]),
                                         va::SignedReplyMessage(args[2], body))
                      << "\n";
            return 0;
        }
        return Usage();
    } catch (const std::exception& e) {
        std::cerr << "varchive-sign: " << e.what() << "\n";
        return 1;
    }
}
