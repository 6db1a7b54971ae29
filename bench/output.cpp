#include "output.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace gpugmres::bench {

namespace {

std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string Bytes(std::int64_t b) {
  if (b < 0) return "-";
  if (b < 1000000) return Format("%.1f kB", static_cast<double>(b) / 1e3);
  return Format("%.1f MB", static_cast<double>(b) / 1e6);
}

std::string Ratio(double r) { return std::isfinite(r) ? Format("%.2f", r) : "-"; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += Format("\\u%04x", static_cast<double>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Numbers for tools: full precision, and null where nothing was measured.
std::string Num(double v) { return std::isfinite(v) ? Format("%.9g", v) : "null"; }
std::string Int(std::int64_t v) { return v < 0 ? "null" : std::to_string(v); }
std::string CsvInt(std::int64_t v) { return v < 0 ? "" : std::to_string(v); }
std::string CsvNum(double v) { return std::isfinite(v) ? Format("%.9g", v) : ""; }

}  // namespace

std::string TimeText(double s) {
  if (s < 1e-3) return Format("%.1f us", s * 1e6);
  if (s < 1.0) return Format("%.2f ms", s * 1e3);
  return Format("%.2f s", s);
}

void WriteHeader(std::ostream& out, const RunInfo& info) {
  out << "machine:  " << info.machine.cpuModel << ", " << info.machine.cores << " cores online\n"
      << "compiler: " << info.machine.compiler << "\n"
      << "OpenBLAS: " << info.machine.openblasConfig << " (core " << info.machine.openblasCore << ")\n"
      << "device:   " << info.device << "\n"
      << "command:  " << info.command << "\n"
      << "seed " << info.seed << "; warm runs: median of at least " << info.reps << " and at least "
      << info.minTime << " s of runs\n"
      << "load averages at start: " << info.loadStart << "\n";
}

void WriteTableHead(std::ostream& out, int threads) {
  char buf[512];
  out << "\nOpenBLAS threads: " << threads << "\n";
  std::snprintf(buf, sizeof buf, "%6s %5s %3s %3s %9s | %10s %10s %10s %6s %10s %5s | %10s %9s %6s | %10s %10s %10s %7s\n",
                "n", "steps", "cyc", "rfs", "residual", "Gmres 1st", "Gmres", "bound", "/bound", "CBLAS ref", "/ref",
                "dgesv", "residual", "/dgesv", "Prod", "dev peak", "RSS peak", "RSS/8n2");
  out << buf;
}

void WriteTableRow(std::ostream& out, const Row& r) {
  char buf[512];
  std::string flags = r.converged ? "" : "  not converged";
  if (r.referenceSteps != r.steps || !(r.referenceDiff <= 1e-12)) flags += "  reference differs";
  std::snprintf(buf, sizeof buf, "%6d %5d %3d %3d %9.2e | %10s %10s %10s %6s %10s %5s | %10s %9.2e %6s | %10s %10s %10s %7s%s\n",
                r.n, r.steps, r.cycles, r.refused, r.trueResidual, TimeText(r.gmresFirst).c_str(),
                TimeText(r.gmresWarm.median).c_str(), TimeText(r.bound).c_str(), Ratio(r.GmresOverBound()).c_str(),
                TimeText(r.reference.median).c_str(), Ratio(r.GmresOverReference()).c_str(),
                TimeText(r.dgesv.median).c_str(), r.dgesvResidual, Ratio(r.GmresOverDgesv()).c_str(),
                TimeText(r.prod.median).c_str(), Bytes(r.devicePeak).c_str(), Bytes(r.rssPeak).c_str(),
                r.rssPeak < 0 ? "-" : Ratio(r.RssOverMatrix()).c_str(), flags.c_str());
  out << buf;
}

void WriteSummary(std::ostream& out, const std::vector<Row>& rows) {
  std::map<int, std::vector<const Row*>> byOrder;
  for (const Row& r : rows) byOrder[r.n].push_back(&r);
  bool any = false;
  for (const auto& [n, list] : byOrder) any = any || list.size() > 1;
  if (!any) return;
  out << "\nFaster thread count per order (ratios at that count)\n";
  char buf[256];
  std::snprintf(buf, sizeof buf, "%6s %7s %10s %6s %5s %6s\n", "n", "threads", "Gmres", "/bound", "/ref", "/dgesv");
  out << buf;
  for (const auto& [n, list] : byOrder) {
    const Row* best = list.front();
    for (const Row* r : list) {
      if (r->gmresWarm.median < best->gmresWarm.median) best = r;
    }
    std::snprintf(buf, sizeof buf, "%6d %7d %10s %6s %5s %6s\n", n, best->threads,
                  TimeText(best->gmresWarm.median).c_str(), Ratio(best->GmresOverBound()).c_str(),
                  Ratio(best->GmresOverReference()).c_str(), Ratio(best->GmresOverDgesv()).c_str());
    out << buf;
  }
}

void WriteCsv(std::ostream& out, const std::vector<Row>& rows) {
  out << "n,threads,steps,cycles,products,refused,converged,true_residual,gmres_first_s,gmres_warm_s,gmres_runs,"
         "dgemv_s,upload_s,bound_s,gmres_over_bound,reference_s,reference_steps,reference_diff,gmres_over_reference,dgesv_s,dgesv_residual,gmres_over_dgesv,prod_s,"
         "device_peak_bytes,rss_build_bytes,rss_peak_bytes,rss_over_8n2\n";
  for (const Row& r : rows) {
    out << r.n << ',' << r.threads << ',' << r.steps << ',' << r.cycles << ',' << r.products << ',' << r.refused << ','
        << (r.converged ? 1 : 0) << ',' << CsvNum(r.trueResidual) << ',' << CsvNum(r.gmresFirst) << ','
        << CsvNum(r.gmresWarm.median) << ',' << r.gmresWarm.runs << ',' << CsvNum(r.dgemv.median) << ','
        << CsvNum(r.upload.median) << ',' << CsvNum(r.bound) << ',' << CsvNum(r.GmresOverBound()) << ','
        << CsvNum(r.reference.median) << ',' << r.referenceSteps << ',' << CsvNum(r.referenceDiff) << ','
        << CsvNum(r.GmresOverReference()) << ','
        << CsvNum(r.dgesv.median) << ',' << CsvNum(r.dgesvResidual) << ',' << CsvNum(r.GmresOverDgesv()) << ','
        << CsvNum(r.prod.median) << ',' << CsvInt(r.devicePeak) << ',' << CsvInt(r.rssBuild) << ','
        << CsvInt(r.rssPeak) << ',' << (r.rssPeak < 0 ? "" : CsvNum(r.RssOverMatrix())) << '\n';
  }
}

void WriteJson(std::ostream& out, const RunInfo& info, const std::vector<Row>& rows) {
  out << "{\n"
      << "  \"machine\": {\"cpu\": " << JsonString(info.machine.cpuModel) << ", \"cores\": " << info.machine.cores
      << ", \"compiler\": " << JsonString(info.machine.compiler) << "},\n"
      << "  \"openblas\": {\"config\": " << JsonString(info.machine.openblasConfig)
      << ", \"core\": " << JsonString(info.machine.openblasCore) << "},\n"
      << "  \"device\": " << JsonString(info.device) << ",\n"
      << "  \"command\": " << JsonString(info.command) << ",\n"
      << "  \"seed\": " << info.seed << ", \"reps\": " << info.reps << ", \"min_time_s\": " << Num(info.minTime)
      << ",\n"
      << "  \"load_start\": " << JsonString(info.loadStart) << ", \"load_end\": " << JsonString(info.loadEnd)
      << ",\n"
      << "  \"rows\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"n\": " << r.n << ", \"threads\": " << r.threads
        << ", \"steps\": " << r.steps << ", \"cycles\": " << r.cycles << ", \"products\": " << r.products << ", \"refused\": " << r.refused
        << ", \"converged\": " << (r.converged ? "true" : "false") << ", \"true_residual\": " << Num(r.trueResidual)
        << ",\n     \"gmres_first_s\": " << Num(r.gmresFirst) << ", \"gmres_warm_s\": " << Num(r.gmresWarm.median)
        << ", \"gmres_runs\": " << r.gmresWarm.runs << ", \"dgemv_s\": " << Num(r.dgemv.median)
        << ", \"upload_s\": " << Num(r.upload.median) << ", \"bound_s\": " << Num(r.bound)
        << ", \"gmres_over_bound\": " << Num(r.GmresOverBound()) << ",\n     \"reference_s\": " << Num(r.reference.median)
        << ", \"reference_steps\": " << r.referenceSteps << ", \"reference_diff\": " << Num(r.referenceDiff)
        << ", \"gmres_over_reference\": " << Num(r.GmresOverReference()) << ",\n     \"dgesv_s\": " << Num(r.dgesv.median)
        << ", \"dgesv_residual\": " << Num(r.dgesvResidual) << ", \"gmres_over_dgesv\": " << Num(r.GmresOverDgesv())
        << ", \"prod_s\": " << Num(r.prod.median) << ",\n     \"device_peak_bytes\": " << Int(r.devicePeak)
        << ", \"rss_build_bytes\": " << Int(r.rssBuild) << ", \"rss_peak_bytes\": " << Int(r.rssPeak)
        << ", \"rss_over_8n2\": " << (r.rssPeak < 0 ? "null" : Num(r.RssOverMatrix())) << "}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace gpugmres::bench
