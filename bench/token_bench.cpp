// Issue and Verify next to the bare OpenSSL work they cannot avoid: SHA-256 over the same signing
// input and one RSA-2048 PKCS#1 v1.5 operation through a context prepared once. The ratios printed
// at the end are throughputs relative to that reference (1.0 = no overhead); the goals are
// Issue >= 0.95 and Verify >= 0.85.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "token/signer.hpp"
#include "token/verifier.hpp"

namespace {

using namespace velmo;

struct fixture {
  fixture() {
    auto s = token::SignerFromPEM("", "https://auth.example.com");
    if (!s.ok()) std::abort();
    signer.emplace(std::move(*s));
    auto v = token::NewVerifier("https://auth.example.com", signer->JWKS());
    if (!v.ok()) std::abort();
    verifier.emplace(std::move(*v));
    auto t = signer->Issue(claims, std::chrono::hours(1));
    if (!t.ok()) std::abort();
    token = *t;
    signing_input = token.substr(0, token.rfind('.'));
    signature = *Base64URLDecode(token.substr(token.rfind('.') + 1));
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }

  // A prepared raw context, as a caller of OpenSSL alone would keep one.
  EVP_PKEY_CTX* rawContext(bool sign) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, signer->Key(), nullptr);
    if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, sha256) != 1) {
      std::abort();
    }
    return ctx;
  }

  token::Claims claims{"0b5e1f0e-6c1f-4c5e-9d52-1b2f1d1c0a01", "console",
                       "7d3c2a10-1b5e-4f0a-8c9d-2e4f6a8b0c1d", "", ""};
  std::optional<token::Signer> signer;
  std::optional<token::Verifier> verifier;
  std::string token, signing_input, signature;
  EVP_MD* sha256 = nullptr;
};

const fixture& F() {
  static const fixture f;
  return f;
}

void BM_RawSign(benchmark::State& state) {
  const fixture& f = F();
  EVP_PKEY_CTX* ctx = f.rawContext(true);
  unsigned char dgst[32];
  unsigned char sig[256];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(f.signing_input.data(), f.signing_input.size(), dgst, &n, f.sha256, nullptr);
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, dgst, n) != 1) std::abort();
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_Issue(benchmark::State& state) {
  const fixture& f = F();
  for (auto _ : state) {
    auto t = f.signer->Issue(f.claims, std::chrono::minutes(15));
    benchmark::DoNotOptimize(t);
  }
}

void BM_RawVerify(benchmark::State& state) {
  const fixture& f = F();
  EVP_PKEY_CTX* ctx = f.rawContext(false);
  unsigned char dgst[32];
  const auto* sig = reinterpret_cast<const unsigned char*>(f.signature.data());
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(f.signing_input.data(), f.signing_input.size(), dgst, &n, f.sha256, nullptr);
    if (EVP_PKEY_verify(ctx, sig, f.signature.size(), dgst, n) != 1) std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_Verify(benchmark::State& state) {
  const fixture& f = F();
  for (auto _ : state) {
    auto c = f.verifier->Verify(f.token, "console");
    if (!c.ok()) std::abort();
    benchmark::DoNotOptimize(c);
  }
}

BENCHMARK(BM_RawSign);
BENCHMARK(BM_Issue);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Verify);

// Keeps the fastest repetition of each benchmark, in CPU time: every benchmark is single-threaded,
// and on a shared machine wall time mostly measures the other processes.
class ratioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      auto [it, inserted] = best.emplace(r.run_name.function_name, t);
      if (!inserted) it->second = std::min(it->second, t);
    }
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in random order by default, so that the load of a shared machine falls on both
  // sides of each ratio alike; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=6";
  args.push_back(interleave.data());
  args.push_back(repetitions.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* ours, const char* raw, double goal) {
    const auto o = reporter.best.find(ours);
    const auto r = reporter.best.find(raw);
    if (o == reporter.best.end() || r == reporter.best.end()) return;
    const double x = r->second / o->second;
    std::printf("%-10s %8.1f us  vs %-14s %8.1f us  ratio %.3f  (goal >= %.2f: %s)\n", ours + 3,
                o->second * 1e6, raw + 3, r->second * 1e6, x, goal, x >= goal ? "met" : "MISSED");
  };
  ratio("BM_Issue", "BM_RawSign", 0.95);
  ratio("BM_Verify", "BM_RawVerify", 0.85);
  return 0;
}
