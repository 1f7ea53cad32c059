/*
 * Samples CPU, memory, load and TCP connections of this process and its host from Linux's /proc,
 * and serves them as a chart page or as JSON. A task on the background context repeats the
 * sampling, which turns the growth of kernel counters into percentages, stores the result in a
 * ring and publishes finished snapshots through atomic shared pointers. Requests only load those
 * snapshots, so they never read /proc themselves. The page's script polls the same handler, so the
 * JSON keys written here must match those it reads.
 */
#include "platform/http/metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/http/errors.hpp"
#include "platform/http/periodic.hpp"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;
// The page states this interval and the ten minutes in its text, and its script has its own window
// and polling period, so they must change together. With 3 s the ring holds 600 / 3 = 200 samples.
constexpr auto kSampleEvery = std::chrono::seconds(3);
// Ten minutes of samples, so that the page's charts are full when it opens.
constexpr std::size_t kHistorySamples = std::chrono::minutes(10) / kSampleEvery;

// One reading of process and host. Both CPU figures stay 0 in the first one, because a share needs
// an earlier reading to compare with.
struct Sample {
  double processCpu = 0;        // percent of one core
  std::int64_t processRam = 0;  // resident bytes
  std::int64_t processConnections = 0;
  double hostCpu = 0;  // percent of all cores
  std::int64_t hostRamUsed = 0;
  std::int64_t hostRamTotal = 0;
  double loadAverage = 0;  // one minute
  std::int64_t hostConnections = 0;
  std::int64_t takenAt = 0;  // milliseconds since the epoch
};

// The page's script reads these keys by name. The time of the sample is left out here; the history
// adds it as "t".
boost::json::object ToJsonObject(const Sample& sample) {
  boost::json::object process{
      {"cpu", sample.processCpu}, {"ram", sample.processRam}, {"conns", sample.processConnections}};
  boost::json::object host{{"cpu", sample.hostCpu},
                           {"ram", sample.hostRamUsed},
                           {"total_ram", sample.hostRamTotal},
                           {"load_avg", sample.loadAverage},
                           {"conns", sample.hostConnections}};
  return boost::json::object{{"pid", std::move(process)}, {"os", std::move(host)}};
}

// The latest samples in a ring that the sampler overwrites, oldest first when read.
class History {
 public:
  void Add(const Sample& sample) {
    // The slot at next_ is the free one to fill, or the oldest sample once the ring is full.
    ring_[next_] = sample;
    next_ = (next_ + 1) % ring_.size();
    size_ = std::min(size_ + 1, ring_.size());
  }

  boost::json::array ToJson() const {
    boost::json::array samples;
    samples.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      // Starts size_ slots behind next_. With 3 samples and next_ 3 the indexes are 0, 1, 2; in a
      // full ring of 200 with next_ 5 they run from 5 round to 4. Adding the ring's size first
      // keeps the unsigned subtraction from going below zero.
      const Sample& sample = ring_[(next_ + ring_.size() - size_ + i) % ring_.size()];
      auto object = ToJsonObject(sample);
      object["t"] = sample.takenAt;
      samples.push_back(std::move(object));
    }
    return samples;
  }

 private:
  std::array<Sample, kHistorySamples> ring_{};
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

// Gives an empty string when the file cannot be opened.
std::string ReadWhole(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// User plus system time of this process, in clock ticks.
std::uint64_t ProcessTicks() {
  const auto stat = ReadWhole("/proc/self/stat");
  // The name in parentheses may hold spaces; the fields after it start with the state.
  const auto nameEnd = stat.rfind(')');
  // The last parenthesis is searched for because the name may itself contain one. Without any, as
  // when the file could not be read, the count is 0.
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;  // state .. cmajflt
  std::uint64_t user = 0, system = 0;
  // After the eleven skipped fields come utime and stime, the process's own time without that of
  // its children.
  fields >> user >> system;
  return user + system;
}

// statm counts in pages, total size first and resident size second, so the second number is
// multiplied by the page size.
std::int64_t ProcessResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Running totals since boot; only the difference between two readings says how busy the host is.
struct HostTicks {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

HostTicks ReadHostTicks() {
  std::ifstream stat("/proc/stat");
  std::string label;
  stat >> label;                           // "cpu": the sum over all cores
  std::vector<std::uint64_t> ticks(8, 0);  // user nice system idle iowait irq softirq steal
  for (auto& tick : ticks) stat >> tick;
  // Waiting for I/O counts as idle. The guest fields that follow steal are not read, since the
  // kernel already includes them in user and nice and they would count twice.
  return {std::accumulate(ticks.begin(), ticks.end(), std::uint64_t{0}), ticks[3] + ticks[4]};
}

struct Memory {
  std::int64_t total = 0;
  std::int64_t used = 0;
};

Memory ReadMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::int64_t totalKiB = 0, availableKiB = 0;
  std::string key, unit;
  std::int64_t value = 0;
  // A line without a unit puts the reading out of step and ends the loop. MemTotal and
  // MemAvailable stand at the top of the file, before any such line.
  while (meminfo >> key >> value >> unit) {
    if (key == "MemTotal:") totalKiB = value;
    if (key == "MemAvailable:") availableKiB = value;
  }
  // Used is what is not available, so cache that the kernel can reclaim does not count as used.
  return {totalKiB * 1024, (totalKiB - availableKiB) * 1024};
}

// The file's first number is the one-minute average; it stays 0 when the file cannot be read.
double ReadLoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double oneMinute = 0;
  loadavg >> oneMinute;
  return oneMinute;
}

// The host's TCP sockets in use, over IPv4 and IPv6, from the kernel's
// running totals: the cost does not grow with their number.
std::int64_t HostTcpSockets() {
  std::int64_t total = 0;
  for (const auto& [table, label] : {std::pair{"/proc/net/sockstat", "TCP:"}, {"/proc/net/sockstat6", "TCP6:"}}) {
    std::ifstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string head, name;
      std::int64_t inUse = 0;
      // Takes the number right after the label, so "TCP: inuse 5 orphan 0" and "TCP6: inuse 3" add
      // up to 8. A table that is absent, as on a host without IPv6, adds nothing.
      if (fields >> head >> name >> inUse && head == label && name == "inuse") total += inUse;
    }
  }
  return total;
}

// Takes the samples; CPU figures are the shares used since the previous one.
class Sampler {
 public:
  // The first sample is taken during construction, so both published pointers are set before any
  // request can load them.
  explicit Sampler(std::function<std::size_t()> openConnections) : openConnections_(std::move(openConnections)) {
    Take();
  }

  void Take() {
    // The clock and the tick counters are read close together, before the slower work, so that the
    // elapsed time fits the ticks it is divided into.
    const auto now = Clock::now();
    const auto processTicks = ProcessTicks();
    const auto hostTicks = ReadHostTicks();
    const auto memory = ReadMemory();

    auto sample = std::make_shared<Sample>();
    const std::chrono::duration<double> elapsed = now - previousAt_;
    if (previousAt_ != Clock::time_point() && elapsed.count() > 0) {
      // Ticks become seconds of CPU time: 150 ticks at 100 per second are 1.5 s, which over 3 s of
      // real time is 50 percent. Several busy threads can bring it above 100.
      const double seconds = static_cast<double>(processTicks - previousProcessTicks_) / ticksPerSecond_;
      sample->processCpu = seconds / elapsed.count() * 100;
    }
    if (const auto total = hostTicks.total - previousHostTicks_.total; previousHostTicks_.total != 0 && total > 0) {
      // If the total grew by 1200 ticks and the idle part by 900, then 300 were busy, which gives
      // 25 percent. The total covers all cores, so no division by their number is needed.
      const auto busy = total - (hostTicks.idle - previousHostTicks_.idle);
      sample->hostCpu = static_cast<double>(busy) / static_cast<double>(total) * 100;
    }
    sample->processRam = ProcessResidentBytes();
    sample->processConnections = static_cast<std::int64_t>(openConnections_());
    sample->hostRamUsed = memory.used;
    sample->hostRamTotal = memory.total;
    sample->loadAverage = ReadLoadAverage();
    sample->hostConnections = HostTcpSockets();
    // Wall-clock time, because the browser places points by it. The elapsed time above uses the
    // steady clock, so setting the system clock does not distort the CPU shares.
    sample->takenAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    previousAt_ = now;
    previousProcessTicks_ = processTicks;
    previousHostTicks_ = hostTicks;
    // Added before the history is serialized, so the newest sample is also its last entry, which
    // the page relies on to show current values.
    history_.Add(*sample);
    auto withHistory = ToJsonObject(*sample);
    withHistory["history"] = history_.ToJson();
    // Serialized once per sample instead of once per request, since the text holds up to 200
    // samples.
    latestWithHistory_.store(std::make_shared<const std::string>(boost::json::serialize(withHistory)));
    // Moved last, because the steps above still read the sample.
    latest_.store(std::move(sample));
  }

  // The caller gets its own reference to an object that is no longer changed, so it can go on
  // reading while Take publishes the next one.
  std::shared_ptr<const Sample> Latest() const { return latest_.load(); }
  // The latest sample's JSON with the samples of the last ten minutes.
  std::shared_ptr<const std::string> LatestWithHistory() const { return latestWithHistory_.load(); }

 private:
  // Called from Take: first on the thread that constructs the sampler, later on the background
  // context, so it must be callable from both.
  const std::function<std::size_t()> openConnections_;
  // Touched only by Take, which runs in one task at a time.
  double ticksPerSecond_ = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The default value marks that no sample was taken yet, as a total of 0 does for the host's
  // ticks.
  Clock::time_point previousAt_;
  std::uint64_t previousProcessTicks_ = 0;
  HostTicks previousHostTicks_;
  // Needs no lock, because requests see only the text made from it.
  History history_;

  std::atomic<std::shared_ptr<const Sample>> latest_;
  std::atomic<std::shared_ptr<const std::string>> latestWithHistory_;
};

// Everything the page needs is here: no fonts or scripts from elsewhere.
// The caller's page header goes between the two halves.
constexpr std::string_view kPageTop = R"html(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Метрики сервера</title>
<style>
  *, *::before, *::after { box-sizing: border-box; }
  body { margin: 0; background: #f4f5f7; color: #222; font: 14px/1.4 system-ui, sans-serif; }
  a { color: #2f6fb0; }
  .admin-header { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 24px; padding: 0 24px; background: #23272e; color: #fff; }
  .admin-header__brand { padding: 14px 0; color: #fff; font-weight: 700; text-decoration: none; }
  .admin-nav { display: flex; gap: 4px; flex: 1; }
  .admin-nav__link { padding: 14px 12px; color: #c8cdd3; text-decoration: none; border-bottom: 3px solid transparent; }
  .admin-nav__link:hover { color: #fff; }
  .admin-nav__link--active { color: #fff; border-bottom-color: #6cb0f5; }
  .admin-header__site { color: #c8cdd3; text-decoration: none; font-size: .9rem; }
  main { max-width: 1200px; margin: 0 auto; padding: 1.5rem; }
  h1 { margin: 0 0 .3rem; font-size: 1.4rem; font-weight: 600; }
  .lead { margin: 0 0 1rem; color: #66707a; }
  #state { color: #b00020; min-height: 1.4em; margin: 0; }
  .grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 1rem; }
  .card { min-width: 0; background: #fff; border-radius: 6px; padding: .8rem 1rem; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .card h2 { margin: 0; font-size: .95rem; font-weight: 500; color: #555; }
  .card .value { font-size: 1.5rem; font-weight: 600; margin: .2rem 0 .4rem; font-variant-numeric: tabular-nums; }
  canvas { width: 100%; height: 150px; display: block; }
  @media (max-width: 640px) {
    .admin-header { padding: 0 12px; gap: 0 12px; }
    .admin-nav { order: 3; flex-basis: 100%; }
    .admin-nav__link { padding: 10px 8px; }
    main { padding: 1rem .75rem; }
    .grid { grid-template-columns: minmax(0, 1fr); }
  }
</style>
</head>
<body>
)html";

// The script asks for the whole history each time and records only points newer than the last one
// it has, so a missed poll leaves no gap. The next poll is scheduled after the current one ended,
// so polls do not overlap, and a failed one shows a message and is tried again. The chart of
// response times is measured in the browser and therefore starts empty whenever the page opens.
constexpr std::string_view kPageBottom = R"html(
<main>
<h1>Метрики сервера</h1>
<p class="lead">Последние 10 минут, точка каждые 3 секунды.</p>
<p id="state"></p>
<div class="grid" id="charts"></div>
</main>
<script>
"use strict";
const REFRESH_MS = 2800, WINDOW_MS = 10 * 60 * 1000;
const percent = v => v.toFixed(1) + " %";
const bytes = v => {
  const units = ["Б", "КиБ", "МиБ", "ГиБ", "ТиБ"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return v.toFixed(i ? 1 : 0) + " " + units[i];
};
const count = v => String(Math.round(v));
const ms = v => v.toFixed(0) + " мс";
const charts = [
  { title: "Процессор (процесс), % одного ядра", pick: (d) => d.pid.cpu, show: percent, color: "#1565c0" },
  { title: "Память (процесс), резидентная", pick: (d) => d.pid.ram, show: bytes, color: "#2e7d32" },
  { title: "Соединения TCP (процесс), шт.", pick: (d) => d.pid.conns, show: count, color: "#6a1b9a" },
  { title: "Процессор (система), % всех ядер", pick: (d) => d.os.cpu, show: percent, color: "#0277bd", top: 100 },
  { title: "Память (система), занято", pick: (d) => d.os.ram, show: (v) => bytes(v) + " из " + bytes(total), axis: bytes, color: "#388e3c" },
  { title: "Средняя нагрузка за минуту", pick: (d) => d.os.load_avg, show: (v) => v.toFixed(2), color: "#ef6c00" },
  { title: "Соединения TCP (система), шт.", pick: (d) => d.os.conns, show: count, color: "#8e24aa" },
  { title: "Время ответа этой страницы", pick: (d, elapsed) => elapsed, show: ms, color: "#c62828", own: true },
];
let total = 0;
const container = document.getElementById("charts");
for (const chart of charts) {
  const card = document.createElement("div");
  card.className = "card";
  const title = document.createElement("h2");
  title.textContent = chart.title;
  chart.value = document.createElement("div");
  chart.value.className = "value";
  chart.value.textContent = "…";
  chart.canvas = document.createElement("canvas");
  chart.canvas.setAttribute("role", "img");
  chart.canvas.setAttribute("aria-label", chart.title);
  card.append(title, chart.value, chart.canvas);
  container.append(card);
  chart.points = [];  // { t: milliseconds, v: value }
}

// A value axis on the left (zero and the top, in the chart's unit) and a
// time axis below, in minutes before the newest point.
function draw(chart) {
  const canvas = chart.canvas, ratio = window.devicePixelRatio || 1;
  canvas.width = canvas.clientWidth * ratio;
  canvas.height = canvas.clientHeight * ratio;
  const g = canvas.getContext("2d"), w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  g.font = (11 * ratio) + "px system-ui, sans-serif";
  const label = chart.axis || chart.show;
  const top = chart.top || Math.max(...chart.points.map(p => p.v), 1e-9) * 1.15;
  const left = Math.max(g.measureText(label(top)).width, g.measureText(label(0)).width) + 8 * ratio;
  const bottom = h - 16 * ratio, plotW = w - left - 4 * ratio, plotH = bottom - 6 * ratio;
  g.strokeStyle = "#d5d9de";
  g.fillStyle = "#66707a";
  g.lineWidth = ratio;
  g.textBaseline = "middle";
  g.textAlign = "right";
  for (const [v, y] of [[top, bottom - plotH], [top / 2, bottom - plotH / 2], [0, bottom]]) {
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + plotW, y); g.stroke();
    g.fillText(label(v), left - 4 * ratio, y);
  }
  g.textBaseline = "top";
  for (const minutes of [10, 5, 0]) {
    const x = left + plotW * (1 - minutes / 10);
    g.textAlign = minutes === 10 ? "left" : minutes === 0 ? "right" : "center";
    g.fillText(minutes ? "−" + minutes + " мин" : "сейчас", x, bottom + 3 * ratio);
  }
  if (!chart.points.length) return;
  const newest = chart.points[chart.points.length - 1].t;
  const at = (p) => [left + plotW * (1 - (newest - p.t) / WINDOW_MS), bottom - (p.v / top) * plotH];
  g.beginPath();
  chart.points.forEach((p, i) => (i ? g.lineTo(...at(p)) : g.moveTo(...at(p))));
  g.strokeStyle = chart.color;
  g.lineWidth = 2 * ratio;
  g.stroke();
  // The newest point, so that a chart of one point shows it too.
  g.beginPath();
  g.arc(...at(chart.points[chart.points.length - 1]), 3 * ratio, 0, 2 * Math.PI);
  g.fillStyle = chart.color;
  g.fill();
}

function record(chart, t, v) {
  chart.points.push({ t, v });
  while (chart.points.length && chart.points[0].t < t - WINDOW_MS) chart.points.shift();
  chart.value.textContent = chart.show(v);
}

function show(data, elapsed) {
  total = data.os.total_ram;
  for (const chart of charts) {
    if (chart.own) {
      record(chart, Date.now(), elapsed);
    } else {
      const last = chart.points.length ? chart.points[chart.points.length - 1].t : -1;
      for (const past of data.history || []) if (past.t > last) record(chart, past.t, chart.pick(past));
      if (!data.history) record(chart, Date.now(), chart.pick(data));
    }
    draw(chart);
  }
}

const address = location.pathname + "?history";
async function update() {
  const started = performance.now();
  try {
    const response = await fetch(address, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (!response.ok) throw new Error(String(response.status));
    const data = await response.json();
    show(data, performance.now() - started);
    document.getElementById("state").textContent = "";
  } catch (failure) {
    document.getElementById("state").textContent = "Нет ответа от сервера: " + failure.message;
  }
  setTimeout(update, REFRESH_MS);
}
window.addEventListener("resize", () => charts.forEach(draw));
update();
</script>
</body>
</html>
)html";

// The page runs only its own inline code and talks only to its own origin.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "frame-ancestors 'none'";

}  // namespace

Handler Metrics(boost::asio::io_context& background, std::function<std::size_t()> openConnections,
                std::string_view pageHeader) {
  // Assembled once and shared by the requests. The header is copied here, so its view need only
  // last for this call, and it is inserted unescaped, so it must already be HTML.
  auto page =
      std::make_shared<const std::string>(std::string(kPageTop) + std::string(pageHeader) + std::string(kPageBottom));
  auto sampler = std::make_shared<Sampler>(std::move(openConnections));
  // The task holds only a weak pointer, so the handler alone decides how long the sampler lives.
  // Once the last copy of the handler is gone, lock gives null and the task returns false instead
  // of sampling.
  RunEvery(background, kSampleEvery, [weakSampler = std::weak_ptr<Sampler>(sampler)] {
    const auto sampler = weakSampler.lock();
    if (!sampler) return false;
    sampler->Take();
    return true;
  });

  // Copies of the handler share one sampler and one page through these pointers.
  return [sampler, page](Ctx& ctx) -> Task<Error> {
    if (ctx.Method() != "GET") {
      // A 405 answer has to name the methods that are allowed.
      ctx.SetHeader("Allow", "GET");
      co_return MethodNotAllowed();
    }
    // Only this exact value selects JSON. A browser opening the page sends a longer list of types
    // and gets the HTML.
    if (ctx.Header("Accept") == "application/json") {
      // The query must be exactly "history". Otherwise only the latest sample is sent, without a
      // time, and the script would then use the browser's clock.
      ctx.Send("application/json", ctx.Query() == "history" ? *sampler->LatestWithHistory()
                                                            : boost::json::serialize(ToJsonObject(*sampler->Latest())));
      co_return Error();
    }
    // Set only for the page, as the JSON answer has nothing to run or load.
    ctx.SetHeader("Content-Security-Policy", std::string(kPagePolicy));
    ctx.Send("text/html; charset=utf-8", *page);
    co_return Error();
  };
}

}  // namespace platform::http
