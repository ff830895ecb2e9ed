// SPDX-License-Identifier: MIT
// A gpsim module that puts the simulated chip's serial line on the host: its
// pins are wired in the script to the USART (rx to RC6/TX, tx to RC7/RX), the
// bits are sampled and driven at the modelled baud, and the bytes go to a
// pseudo-terminal or an RFC 2217 server (see host_link.h).
//
// It also models what sits around the chip on the board: the supply, switched
// on by a person some time after the loader's reset pulse (or by the harness
// through the control FIFO), and the reset circuit, which holds MCLR low while
// RTS is raised. DTR is given out as the level of the `dtr` pin.
//
// gpsim's reset sets the USART's registers but not its inner state: through
// a reset its baud generator, shift registers and their pending cycle breaks
// run on, and a reset that rewrites SPBRG just before a baud edge makes that
// edge re-arm itself in the past, where gpsim drops it; the next byte sent
// then never leaves the shift register, TXIF never comes back, and the
// bootloader waits in TxByte for good (some 5 % of power-ons at 38,400 and
// 56,000 baud, where the baud period is shortest). So the bridge stops the
// USART whenever the chip goes into reset and clears what is left of it as
// the chip comes out, as a real reset leaves it.
//
// gpsim finishes every flash and data-EEPROM write in 20 instruction cycles
// and lets the CPU run on through a program-memory write. The chip takes
// milliseconds for each (PIC16F87XA data sheet, DS39582, DC characteristics
// of the data EEPROM and of the program flash: erase/write cycle time 4 ms
// typical, 8 ms at most, for a data-EEPROM byte and for a 4-word flash block
// alike). So the bridge watches EECON1: a flash write of a block's fourth
// word (the one that erases and programs the block) stalls the CPU for that
// time while the clocks and peripherals run on, as on the chip, so that the
// USART keeps its two received bytes and overruns on the third; a
// data-EEPROM write keeps WR up for that time while the CPU runs. Each such
// erase/write is counted and logged, for the wear a Write costs.
//
// Pacing: "realtime" never lets simulated time get ahead of the wall clock;
// "fast" runs flat out while bytes are on the line and at the wall clock's
// pace when the line is quiet (so that waits the host times by its own clock
// keep their length); "free" runs flat out all the time. A simulator on a
// busy machine still falls behind now and then, which the chip never does:
// in the first two the log says so as it happens ("behind N ms", the wall
// time a stretch of simulated time took beyond its length) and the stats
// give the worst (worst_lag, in seconds), so that a harness can tell a late
// answer of the machine's from one of the chip's.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gpsim/breakpoints.h"
#include "gpsim/clock_phase.h"
#include "gpsim/eeprom.h"
#include "gpsim/gpsim_time.h"
#include "gpsim/modules.h"
#include "gpsim/processor.h"
#include "gpsim/stimuli.h"
#include "gpsim/trigger.h"
#include "gpsim/uart.h"
#include "gpsim/value.h"
#include "platform/clock.h"
#include "sim/gpsim/host_link.h"

namespace veltra::gpsim {
namespace {

class Bridge;

// A cycle-counter callback that forwards to a member of the bridge.
class Alarm : public TriggerObject {
 public:
  Alarm(Bridge *b, void (Bridge::*fn)()) : bridge_(b), fn_(fn) {}
  void callback() override { (bridge_->*fn_)(); }
  void callback_print() override {}
  // Fires `cycle` (absolute), or at the next cycle when that has gone by
  // (gpsim would drop it, and whatever waits for it would wait for good);
  // replaces an alarm already set.
  void at(guint64 cycle) {
    Cycle_Counter &cycles = get_cycles();
    if (armed_) cycles.clear_break(this);
    armed_ = true;
    cycles.set_break(std::max(cycle, cycles.get() + 1), this);
  }
  void fired() { armed_ = false; }

 private:
  Bridge *bridge_;
  void (Bridge::*fn_)();
  bool armed_ = false;
};

// The pin that listens to the chip's TX; it tells the bridge of each edge.
class ListenPin : public IOPIN {
 public:
  // A low `pull` (ohms) makes the pin hold the line high when nothing drives
  // it, as the receiver on the board does while the chip is in reset.
  ListenPin(const char *name, Bridge *b, void (Bridge::*edge)(bool), double pull = 1e8)
      : IOPIN(name, 5.0, pull), bridge_(b), edge_(edge) {}
  void setDrivenState(bool state) override {
    bool old = getDrivenState();
    IOPIN::setDrivenState(state);
    if (old != state) (bridge_->*edge_)(state);
  }

 private:
  Bridge *bridge_;
  void (Bridge::*edge_)(bool);
};

// Stands in EECON1's place in the register file and tells the bridge when a
// write starts; everything else goes to the register it replaced.
class Eecon1Watch : public BreakpointRegister {
 public:
  Eecon1Watch(Processor *cpu, Register *eecon1, Bridge *b)
      : BreakpointRegister(cpu, &no_action_, eecon1), bridge_(b) {}
  void put(unsigned int value) override;
  void putRV(RegisterValue rv) override { put(rv.data); }
  void put_value(unsigned int value) override { put(value); }
  void reset(RESET_TYPE r) override { getReplaced()->reset(r); }

 private:
  TriggerAction no_action_;
  Bridge *bridge_;
};

class Bridge : public Module, public LinkEvents {
 public:
  explicit Bridge(const char *name);
  ~Bridge() override;
  static Module *construct(const char *name) { return new Bridge(name); }

  // LinkEvents
  void host_baud(unsigned baud) override;
  void host_rts(bool raised) override;
  void host_dtr(bool raised) override;
  void host_purge_to_device() override { to_device_.clear(); }
  void note(const std::string &text) override { log(text); }

  void tick();
  void sample();
  void drive();
  void supply_due();
  void tx_edge(bool level);
  void probe_edge(bool level);
  // A self-write has just begun: `program` for flash, else data EEPROM.
  void write_started(bool program);
  void stall_over();
  void stall_begin();
  void answer_gap(std::uint8_t byte);

 private:
  std::string name_str() const;
  void start();
  void log(const std::string &text);
  double sim_seconds() const;
  guint64 cycles_per_bit_at(unsigned k, unsigned baud) const;
  void set_tick();
  void set_supply(bool on, const char *why);
  void apply_reset();
  void find_usart();
  void watch_writes();
  void usart_to_reset_state(bool entering);
  void control();
  void note_lag(double sim, double wall);
  void wait_for_host(double seconds);
  bool line_busy() const;

  // Script-settable attributes.
  String *a_link_, *a_control_, *a_log_, *a_pace_, *a_write_times_;
  Integer *a_baud_, *a_supply_delay_, *a_supply_at_;

  ListenPin *rx_pin_;          // to the chip's TX (RC6)
  IO_bi_directional *tx_pin_;  // to the chip's RX (RC7)
  IO_bi_directional *dtr_pin_;
  ListenPin *probe_pin_;

  Alarm tick_alarm_{this, &Bridge::tick};
  Alarm sample_alarm_{this, &Bridge::sample};
  Alarm drive_alarm_{this, &Bridge::drive};
  Alarm supply_alarm_{this, &Bridge::supply_due};
  Alarm stall_alarm_{this, &Bridge::stall_over};
  Alarm stall_begin_alarm_{this, &Bridge::stall_begin};

  std::unique_ptr<HostLink> link_;
  FILE *log_ = nullptr;
  int control_fd_ = -1, control_keep_ = -1;
  std::string control_buf_;

  bool started_ = false;
  pid_t parent_ = 0;
  unsigned long long ticks_ = 0;
  enum class Pace { Realtime, Fast, Free } pace_ = Pace::Realtime;
  unsigned baud_ = 19200;
  double cycles_per_second_ = 5e6;
  guint64 tick_cycles_ = 500;
  guint64 cycle0_ = 0;
  Clock::time_point wall0_;
  double ahead_credit_ = 0;  // fast pace: how far the simulation ran ahead while busy
  // How far the simulation fell behind the wall clock while the host could
  // see it: the wall time that a stretch of simulated time of up to
  // kLagWindow took beyond its own length (a chip does not fall behind its
  // own clock; a simulator on a busy machine does). Samples of wall minus
  // simulated time, the smallest of the window in front.
  struct LagSample {
    double sim, behind;
  };
  std::deque<LagSample> lag_window_;
  double worst_lag_ = 0;
  bool lag_busy_ = false;  // the line was busy at the last sample
  double told_lag_ = 0;    // the worst the log has said since the last control line
  guint64 last_line_activity_ = 0;

  // Board state.
  bool supply_ = true, rts_ = false, dtr_ = false;
  bool held_ = false;  // MCLR held low (reset or no supply)
  bool was_unpowered_ = false;
  ClockPhase *hold_phase_ = nullptr;
  _TXSTA *txsta_ = nullptr;
  _RCSTA *rcsta_ = nullptr;
  _SPBRG *spbrg_ = nullptr;
  _TXREG *txreg_ = nullptr;
  _RCREG *rcreg_ = nullptr;
  guint64 hold_cycle_ = ~guint64{0};
  long long supply_delay_ms_ = -1;
  long long cut_after_bytes_ = -1, cut_ms_ = 0;

  // Chip to host.
  // Each character crosses whole at the speed it began at, as in a UART's
  // shift register: a speed set meanwhile (the host may set it as one of
  // its bytes crosses) times the next. Timed at the new speed from the old
  // start, its next bit could lie in the past, where gpsim drops the break:
  // the transmitter would then never finish, and no later byte would reach
  // the chip.
  bool rx_busy_ = false;
  unsigned rx_baud_ = 19200;
  guint64 rx_start_ = 0;
  unsigned rx_bit_ = 0;
  unsigned rx_byte_ = 0;

  // Host to chip.
  std::deque<std::uint8_t> to_device_;
  std::vector<std::uint8_t> incoming_;
  bool tx_busy_ = false;
  unsigned tx_baud_ = 19200;
  guint64 tx_start_ = 0;
  unsigned tx_bit_ = 0;
  std::uint8_t tx_byte_ = 0;

  unsigned long long bytes_to_device_ = 0, bytes_to_host_ = 0, framing_errors_ = 0;
  unsigned long long probe_edges_ = 0;

  // Self-writes: their times in cycles (0: gpsim's own), what they cost.
  // One time for a flash block and an EEPROM byte alike, as the data sheet
  // gives it.
  guint64 write_cycles_ = 0;
  EEPROM *eeprom_ = nullptr;
  bool stalled_ = false;
  guint64 stall_end_ = 0;
  unsigned long long blocks_written_ = 0, eeprom_bytes_written_ = 0;

  // The pause between a packet's two answer bytes, end to end, as the host's
  // 50 ms between bytes sees it.
  bool after_e7_ = false;
  guint64 e7_end_ = 0;
  double worst_answer_gap_ms_ = 0;
};

void Eecon1Watch::put(unsigned int value) {
  Register *r = getReplaced();
  const bool was = (r->get_value() & EECON1::WR) != 0;
  r->put(value);
  const unsigned now = r->get_value();
  if (!was && (now & EECON1::WR)) bridge_->write_started((now & EECON1::EEPGD) != 0);
}

Bridge::Bridge(const char *name) : Module(name, "Veltra serial bridge") {
  a_link_ = new String("link", "", "pty:PATH or rfc2217:PORT (0: any free port)");
  a_control_ = new String("control", "", "FIFO for harness commands");
  a_log_ = new String("log", "", "event log file");
  a_pace_ = new String("pace", "realtime", "realtime, fast or free");
  a_write_times_ = new String("write_times", "typical",
                              "flash block and EEPROM byte write time: typical (4 ms), "
                              "worst (8 ms) or instant (gpsim's own)");
  a_baud_ = new Integer("baud", 0, "the line's speed until the host sets one (0: 19200)");
  a_supply_delay_ = new Integer("supply_delay", -1,
                                "ms after the reset pulse until the supply comes on; -1 never");
  a_supply_at_ = new Integer("supply_at", -1,
                             "ms of simulated time when the supply comes on; -1 never");
  for (Value *v :
       std::initializer_list<Value *>{a_link_, a_control_, a_log_, a_pace_, a_write_times_, a_baud_,
                                      a_supply_delay_, a_supply_at_})
    addSymbol(v);

  rx_pin_ = new ListenPin((name_str() + ".rx").c_str(), this, &Bridge::tx_edge, 10e3);
  tx_pin_ = new IO_bi_directional((name_str() + ".tx").c_str());
  dtr_pin_ = new IO_bi_directional((name_str() + ".dtr").c_str());
  probe_pin_ = new ListenPin((name_str() + ".probe").c_str(), this, &Bridge::probe_edge);
  create_pkg(4);
  assign_pin(1, rx_pin_);
  assign_pin(2, tx_pin_);
  assign_pin(3, dtr_pin_);
  assign_pin(4, probe_pin_);
  for (IOPIN *p : {static_cast<IOPIN *>(rx_pin_), static_cast<IOPIN *>(tx_pin_),
                   static_cast<IOPIN *>(dtr_pin_), static_cast<IOPIN *>(probe_pin_)})
    addSymbol(p);
  tx_pin_->update_direction(1, true);
  tx_pin_->putState(true);  // an idle line is high
  dtr_pin_->update_direction(1, true);
  dtr_pin_->putState(false);

  // The attributes are read once the script has set them and the run begins.
  tick_alarm_.at(get_cycles().get() + 1);
}

Bridge::~Bridge() {
  if (log_) {
    std::fprintf(log_,
                 "%.6f stats to_device=%llu to_host=%llu framing=%llu worst_lag=%.6f "
                 "blocks_written=%llu eeprom_bytes_written=%llu worst_answer_gap_ms=%.3f\n",
                 sim_seconds(), bytes_to_device_, bytes_to_host_, framing_errors_, worst_lag_,
                 blocks_written_, eeprom_bytes_written_, worst_answer_gap_ms_);
    std::fclose(log_);
  }
  if (control_fd_ >= 0) ::close(control_fd_);
  if (control_keep_ >= 0) ::close(control_keep_);
}

void Bridge::log(const std::string &text) {
  if (!log_) return;
  double wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
  std::fprintf(log_, "%.7f %llu %.4f %s\n", sim_seconds(),
               static_cast<unsigned long long>(get_cycles().get()), wall, text.c_str());
  std::fflush(log_);
}

double Bridge::sim_seconds() const {
  return static_cast<double>(get_cycles().get() - cycle0_) / cycles_per_second_;
}

// Cycles from the start of a character to bit boundary k (k may be a half)
// at `baud`.
guint64 Bridge::cycles_per_bit_at(unsigned half_bits, unsigned baud) const {
  return static_cast<guint64>(std::llround(half_bits * cycles_per_second_ / (2.0 * baud)));
}

void Bridge::start() {
  started_ = true;
  cycles_per_second_ = 1.0 / get_cycles().seconds_per_cycle();
  // In real time the chip runs a tick at a time, each once the wall clock
  // is there: the host's bytes wait for the next tick to reach the chip, and
  // the chip's answer waits for its tick to be run before it reaches the
  // host. Each exchange so loses half a tick on average, which a real chip
  // does not: a tick of half a byte time at most (a tenth of a millisecond
  // up to 56,000 baud, 43 us at 115,200) keeps that small beside the bytes.
  cycle0_ = get_cycles().get();
  wall0_ = Clock::now();

  std::string log_path = a_log_->getVal();
  if (!log_path.empty()) log_ = std::fopen(log_path.c_str(), "w");

  std::string pace = a_pace_->getVal();
  pace_ = pace == "free" ? Pace::Free : pace == "fast" ? Pace::Fast : Pace::Realtime;
  gint64 v = 0;
  a_baud_->get(v);
  // The bits cross at the host's speed, whatever the chip's own: a host set
  // to another speed than the firmware's garbles what crosses, as on a wire.
  // The attribute is the speed the line has until the host sets one.
  baud_ = v > 0 ? static_cast<unsigned>(v) : 19200;
  set_tick();
  a_supply_delay_->get(v);
  supply_delay_ms_ = v;
  gint64 at = -1;
  a_supply_at_->get(at);

  // The board resets the chip often; gpsim would stop the run at each one.
  if (Processor *cpu = get_active_cpu()) {
    cpu->setBreakOnReset(false);
  }
  find_usart();
  const std::string times = a_write_times_->getVal();
  double write_ms = times == "instant" ? 0.0 : times == "worst" ? 8.0 : 4.0;
  if (times != "instant" && times != "worst" && times != "typical")
    log("write_times " + times + " is not typical, worst or instant: typical");
  write_cycles_ = static_cast<guint64>(std::llround(write_ms * cycles_per_second_ / 1000.0));
  watch_writes();

  std::string control = a_control_->getVal();
  if (!control.empty()) {
    control_fd_ = ::open(control.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Held open for writing too, so that a harness that writes one line and
    // closes does not leave the FIFO at end-of-file.
    control_keep_ = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) log("control cannot be opened: " + control);
  }

  std::string link = a_link_->getVal();
  try {
    if (link.rfind("pty:", 0) == 0) {
      auto pty = std::make_unique<PtyLink>(link.substr(4), baud_);
      log("pty " + pty->slave_name());
      link_ = std::move(pty);
    } else if (link.rfind("rfc2217:", 0) == 0) {
      auto server = std::make_unique<Rfc2217Link>(
          static_cast<unsigned>(std::stoul(link.substr(8))));
      log("listen 127.0.0.1 " + std::to_string(server->port()));
      link_ = std::move(server);
    } else {
      log("no link (set link to pty:PATH or rfc2217:PORT)");
    }
  } catch (const std::exception &e) {
    log(std::string("link failed: ") + e.what());
    std::fprintf(stderr, "veltra bridge: %s\n", e.what());
  }
  log("pace " + pace + " baud " + std::to_string(baud_) + " write_cycles " +
      std::to_string(write_cycles_));

  if (supply_delay_ms_ >= 0 || at >= 0) set_supply(false, "start");
  if (at >= 0)
    supply_alarm_.at(get_cycles().get() + static_cast<guint64>(at * cycles_per_second_ / 1000.0));
}

// The USART's parts, wherever this chip keeps them.
void Bridge::find_usart() {
  Processor *cpu = get_active_cpu();
  if (!cpu || !cpu->registers) return;
  for (unsigned i = 0; i < cpu->register_memory_size(); ++i) {
    Register *r = cpu->registers[i];
    if (!txsta_) txsta_ = dynamic_cast<_TXSTA *>(r);
    if (!rcsta_) rcsta_ = dynamic_cast<_RCSTA *>(r);
    if (!spbrg_) spbrg_ = dynamic_cast<_SPBRG *>(r);
    if (!txreg_) txreg_ = dynamic_cast<_TXREG *>(r);
    if (!rcreg_) rcreg_ = dynamic_cast<_RCREG *>(r);
  }
  if (!txsta_ || !rcsta_ || !spbrg_ || !txreg_ || !rcreg_)
    log("usart not found: resets leave its state to gpsim");
}

void Bridge::watch_writes() {
  Processor *cpu = get_active_cpu();
  if (!cpu || !cpu->registers) return;
  for (unsigned i = 0; i < cpu->register_memory_size(); ++i) {
    auto *eecon1 = dynamic_cast<EECON1 *>(cpu->registers[i]);
    if (!eecon1) continue;
    eeprom_ = eecon1->eeprom;
    auto *watch = new Eecon1Watch(cpu, eecon1, this);
    if (cpu->registers[i] != watch) watch->replace(cpu, i);
    return;
  }
  log("eecon1 not found: writes take gpsim's own time");
}

void Bridge::write_started(bool program) {
  Cycle_Counter &cycles = get_cycles();
  const guint64 now = cycles.get();
  if (!program) {
    ++eeprom_bytes_written_;
    char text[48];
    std::snprintf(text, sizeof text, "write eeprom %02X", eeprom_ ? eeprom_->wr_adr & 0xFF : 0u);
    log(text);
    // gpsim ends the write at a break of its own, 20 cycles on: moved to
    // the chip's time, WR stays up as long.
    if (!eeprom_ || write_cycles_ == 0) return;
    bool pending = false;
    for (auto *b = cycles.active.next; b; b = b->next) pending = pending || b->f == eeprom_;
    if (!pending) return;
    cycles.clear_break(eeprom_);
    cycles.set_break(now + write_cycles_, eeprom_);
    return;
  }
  const unsigned address = eeprom_ ? eeprom_->wr_adr : 3u;
  // The first three words of a block only fill the chip's write buffer.
  if ((address & 3u) != 3u) return;
  ++blocks_written_;
  char text[48];
  std::snprintf(text, sizeof text, "write block %04X", address & ~3u);
  log(text);
  Processor *cpu = get_active_cpu();
  if (!cpu || write_cycles_ == 0 || held_) return;
  // The CPU stops, as in reset; clocks and peripherals run on.
  stalled_ = true;
  stall_end_ = now + write_cycles_;
  stall_begin_alarm_.at(now + 1);
}

// The instruction that started the write has run to its end (gpsim picks
// the phase after it only then): the CPU stops at the next instruction's
// start, as in reset, and runs on from there once the block is written.
void Bridge::stall_begin() {
  stall_begin_alarm_.fired();
  Processor *cpu = get_active_cpu();
  if (!stalled_ || !cpu || held_) return;
  const guint64 now = get_cycles().get();
  if (cpu->mCurrentPhase != cpu->mExecute1Cycle && now + 1 < stall_end_) {
    stall_begin_alarm_.at(now + 1);  // the second cycle of a two-cycle one
    return;
  }
  cpu->mCurrentPhase->setNextPhase(cpu->mIdle);
  stall_alarm_.at(std::max(stall_end_, now + 1));
}

void Bridge::stall_over() {
  stall_alarm_.fired();
  if (!stalled_) return;
  stalled_ = false;
  Processor *cpu = get_active_cpu();
  if (!cpu || held_) return;
  cpu->mIdle->setNextPhase(cpu->mExecute1Cycle);
}

// A chip in reset has its USART off: nothing shifts in or out, the baud
// generator stands, and no break of it is left pending for later.
void Bridge::usart_to_reset_state(bool entering) {
  if (!txsta_ || !rcsta_ || !spbrg_ || !txreg_ || !rcreg_) return;
  if (entering) {
    // As the registers read in reset; their put()s stop the transmitter,
    // the receiver and the FIFO the way the chip's own code would.
    rcsta_->put(0x00);
    txsta_->put(_TXSTA::TRMT);
  }
  Cycle_Counter &cycles = get_cycles();
  for (TriggerObject *t :
       {static_cast<TriggerObject *>(txsta_), static_cast<TriggerObject *>(rcsta_),
        static_cast<TriggerObject *>(spbrg_), static_cast<TriggerObject *>(txreg_)}) {
    // clear_break() takes one break of the object and warns when there is
    // none: it is asked only for those that are there.
    for (;;) {
      bool pending = false;
      for (auto *b = cycles.active.next; b; b = b->next) pending = pending || b->f == t;
      if (!pending) break;
      cycles.clear_break(t);
    }
  }
  txsta_->bit_count = 0;
  rcsta_->stop_receiving();
  rcreg_->fifo_sp = 0;
  spbrg_->running = false;
  spbrg_->last_cycle = spbrg_->future_cycle = cycles.get();
}

void Bridge::set_supply(bool on, const char *why) {
  if (supply_ == on && std::string(why) != "start") return;
  supply_ = on;
  if (!on) was_unpowered_ = true;
  log(std::string("supply ") + (on ? "1 " : "0 ") + why);
  apply_reset();
}

// The board's reset circuit: MCLR is low while RTS is raised; without supply
// nothing runs. The chip comes out of a power-up through a power-on reset.
void Bridge::apply_reset() {
  bool held = !supply_ || rts_;
  Processor *cpu = get_active_cpu();
  if (held == held_) return;
  held_ = held;
  log(std::string("reset ") + (held ? "1" : "0"));
  if (held) {
    rx_busy_ = false;
    tx_busy_ = false;
    to_device_.clear();
    tx_pin_->putState(true);
    // A reset ends a write that was under way; the chip comes out running.
    stalled_ = false;
  }
  if (!cpu) return;
  // MCLR has no pin a script can wire to, so the reset is asked of the chip
  // itself. A reset clears gpsim's pending stops; a halt the harness asked
  // for must survive it.
  bool halted = get_bp().have_halt();
  // We run inside the cycle of whatever phase the chip is in, and that phase
  // picks the next one when we return: it is told here, not just the chip.
  // gpsim's reset makes the idle phase current at once, so the phase that is
  // really running is the one seen at the hold when both fall in one cycle.
  guint64 now = get_cycles().get();
  ClockPhase *running = now == hold_cycle_ && hold_phase_ ? hold_phase_ : cpu->mCurrentPhase;
  usart_to_reset_state(held);
  if (held) {
    cpu->reset(MCLR_RESET);
    if (running) running->setNextPhase(cpu->mIdle);
    hold_phase_ = running;
    hold_cycle_ = now;
  } else {
    if (was_unpowered_) {
      was_unpowered_ = false;
      cpu->reset(POR_RESET);
    } else {
      cpu->reset(EXIT_RESET);
    }
    if (running) running->setNextPhase(cpu->mExecute1Cycle);
    cpu->mCurrentPhase = running ? running : cpu->mExecute1Cycle;
  }
  if (halted) get_bp().halt();
}

void Bridge::set_tick() {
  const double seconds = std::min(1e-4, 5.0 / baud_);
  tick_cycles_ = std::max<guint64>(1, static_cast<guint64>(cycles_per_second_ * seconds));
}

void Bridge::host_baud(unsigned baud) {
  if (baud == baud_) return;
  baud_ = baud;
  set_tick();
  log("baud " + std::to_string(baud));
}

void Bridge::host_rts(bool raised) {
  if (raised == rts_) return;
  rts_ = raised;
  log(std::string("rts ") + (raised ? "1" : "0"));
  // The person switches the device on some time after the reset pulse.
  if (!raised && dtr_ && !supply_ && supply_delay_ms_ >= 0)
    supply_alarm_.at(get_cycles().get() +
                     static_cast<guint64>(supply_delay_ms_ * cycles_per_second_ / 1000.0));
  apply_reset();
}

void Bridge::host_dtr(bool raised) {
  if (raised == dtr_) return;
  dtr_ = raised;
  log(std::string("dtr ") + (raised ? "1" : "0"));
  dtr_pin_->putState(raised);
}

void Bridge::supply_due() {
  supply_alarm_.fired();
  set_supply(true, "switched");
}

void Bridge::tx_edge(bool level) {
  if (level || rx_busy_ || held_ || !started_) return;
  rx_busy_ = true;
  rx_start_ = get_cycles().get();
  rx_bit_ = 0;
  rx_byte_ = 0;
  rx_baud_ = baud_;
  sample_alarm_.at(rx_start_ + cycles_per_bit_at(1, rx_baud_));
}

void Bridge::sample() {
  sample_alarm_.fired();
  if (!rx_busy_) return;
  bool level = rx_pin_->getDrivenState();
  last_line_activity_ = get_cycles().get();
  if (rx_bit_ == 0 && level) {
    rx_busy_ = false;  // a glitch, not a start bit
    return;
  }
  if (rx_bit_ >= 1 && rx_bit_ <= 8) rx_byte_ |= (level ? 1u : 0u) << (rx_bit_ - 1);
  if (rx_bit_ == 9) {
    rx_busy_ = false;
    if (level) {
      std::uint8_t b = static_cast<std::uint8_t>(rx_byte_);
      ++bytes_to_host_;
      answer_gap(b);
      if (link_) link_->send(&b, 1);
    } else {
      ++framing_errors_;
      log("framing error");
    }
    // A low line after a missing stop bit starts the next try at its next edge.
    return;
  }
  ++rx_bit_;
  sample_alarm_.at(rx_start_ + cycles_per_bit_at(2 * rx_bit_ + 1, rx_baud_));
}

void Bridge::drive() {
  drive_alarm_.fired();
  if (held_) {
    tx_busy_ = false;
    return;
  }
  guint64 now = get_cycles().get();
  last_line_activity_ = now;
  if (!tx_busy_ || tx_bit_ == 10) {
    if (to_device_.empty()) {
      tx_busy_ = false;
      return;
    }
    tx_busy_ = true;
    tx_byte_ = to_device_.front();
    to_device_.pop_front();
    ++bytes_to_device_;
    tx_start_ = now;
    tx_bit_ = 0;
    tx_baud_ = baud_;
    if (cut_after_bytes_ >= 0 && --cut_after_bytes_ < 0) {
      // The harness's power cut lands in the middle of this byte's traffic.
      set_supply(false, "cut");
      supply_alarm_.at(now + static_cast<guint64>(cut_ms_ * cycles_per_second_ / 1000.0));
      return;
    }
  }
  bool level = tx_bit_ == 0 ? false : tx_bit_ <= 8 ? ((tx_byte_ >> (tx_bit_ - 1)) & 1) != 0 : true;
  tx_pin_->putState(level);
  ++tx_bit_;
  drive_alarm_.at(tx_start_ + cycles_per_bit_at(2 * tx_bit_, tx_baud_));
}

void Bridge::answer_gap(std::uint8_t byte) {
  const guint64 now = get_cycles().get();
  if (after_e7_) {
    const double ms = static_cast<double>(now - e7_end_) * 1000.0 / cycles_per_second_;
    worst_answer_gap_ms_ = std::max(worst_answer_gap_ms_, ms);
    // Only the long ones, where the chip wrote between the two bytes.
    if (ms >= 1.0) {
      char text[48];
      std::snprintf(text, sizeof text, "answer gap %.3f ms", ms);
      log(text);
    }
  }
  after_e7_ = byte == 0xE7;
  e7_end_ = now;
}

void Bridge::probe_edge(bool level) {
  if (!started_) return;
  ++probe_edges_;
  if (probe_edges_ <= 2000) log(std::string("probe ") + (level ? "1" : "0"));
}

void Bridge::control() {
  if (control_fd_ < 0) return;
  char buf[256];
  for (;;) {
    ssize_t r = ::read(control_fd_, buf, sizeof buf);
    if (r <= 0) break;
    control_buf_.append(buf, static_cast<std::size_t>(r));
  }
  std::size_t nl;
  while ((nl = control_buf_.find('\n')) != std::string::npos) {
    std::string line = control_buf_.substr(0, nl);
    control_buf_.erase(0, nl + 1);
    log("control " + line);
    // A harness marks a stretch with a control line: the lag said after it
    // is that stretch's own.
    told_lag_ = 0;
    long long a = 0, b = 0;
    if (line == "supply on") {
      set_supply(true, "control");
    } else if (line == "supply off") {
      set_supply(false, "control");
    } else if (std::sscanf(line.c_str(), "cut %lld %lld", &a, &b) == 2) {
      cut_after_bytes_ = a;
      cut_ms_ = b;
    } else if (line == "halt") {
      log("stats to_device=" + std::to_string(bytes_to_device_) + " to_host=" +
          std::to_string(bytes_to_host_) + " framing=" + std::to_string(framing_errors_) +
          " worst_lag=" + std::to_string(worst_lag_) +
          " blocks_written=" + std::to_string(blocks_written_) +
          " eeprom_bytes_written=" + std::to_string(eeprom_bytes_written_) +
          " worst_answer_gap_ms=" + std::to_string(worst_answer_gap_ms_));
      get_bp().halt();
    }
  }
}

// A stall shows whole in any window, between two ticks; the window's length
// decides only how slow a simulation that keeps running may get before it
// counts as behind. The host's 50 ms between two bytes: over that stretch
// the chip's answers must keep their time.
constexpr double kLagWindow = 0.05;
// While the line is quiet the host times nothing but its whole wait for an
// answer (a second and more): shorter stalls then are nobody's concern.
constexpr double kQuietStallCounted = 0.5;
// Below this the log says nothing: a tick's own jitter.
constexpr double kLagToldFrom = 0.002;

// At the fast pace only while bytes are on the line or just were (an
// answer's two bytes lie a self-write apart) does the host see the chip's
// time, and only then is the simulation's lag the chip's too.
void Bridge::note_lag(double sim, double wall) {
  const double behind = wall - sim;
  double lag = 0;
  // In real time the host times everything against the chip's clock, the
  // quiet line's waits (its reset pulse, the person at the switch) too.
  const bool busy = pace_ == Pace::Realtime || line_busy();
  // The first tick of a busy line may come after a stall in which the
  // host's bytes arrived: the host's clock for them started somewhere in
  // it, and only a stall as long as its whole wait counts.
  if (busy && lag_busy_) {
    while (!lag_window_.empty() && lag_window_.back().behind >= behind) lag_window_.pop_back();
    lag_window_.push_back({sim, behind});
    while (sim - lag_window_.front().sim > kLagWindow) lag_window_.pop_front();
    lag = behind - lag_window_.front().behind;
  } else {
    if (!lag_window_.empty() && behind - lag_window_.back().behind >= kQuietStallCounted)
      lag = behind - lag_window_.back().behind;
    lag_window_.assign(1, {sim, behind});
  }
  lag_busy_ = busy;
  worst_lag_ = std::max(worst_lag_, lag);
  // Said as it grows, a millisecond at a time at most, so that a harness
  // can tell which of its stretches ran late.
  if (lag >= kLagToldFrom && lag >= told_lag_ + 0.001) {
    told_lag_ = lag;
    char text[48];
    std::snprintf(text, sizeof text, "behind %.1f ms", lag * 1000.0);
    log(text);
  }
}

bool Bridge::line_busy() const {
  return tx_busy_ || rx_busy_ || !to_device_.empty() || !incoming_.empty() ||
         get_cycles().get() - last_line_activity_ < static_cast<guint64>(cycles_per_second_ / 50.0);
}

// Blocks until the host sends something or `seconds` have passed.
void Bridge::wait_for_host(double seconds) {
  std::vector<int> fds;
  if (link_) link_->fds(fds);
  if (control_fd_ >= 0) fds.push_back(control_fd_);
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  ::ppoll(p.data(), p.size(), &ts, nullptr);
}

void Bridge::tick() {
  tick_alarm_.fired();
  if (!started_) {
    start();
    parent_ = ::getppid();
  }
  // Whoever started gpsim is gone (a harness killed, say): end the run, so
  // that gpsim finishes its script and exits instead of running on alone.
  if (++ticks_ % 10000 == 0 && ::getppid() != parent_ && !get_bp().have_halt()) {
    log("parent gone");
    get_bp().halt();
  }
  control();
  auto take = [this] {
    incoming_.clear();
    if (link_) link_->service(incoming_, *this);
    // Bytes that reach a chip in reset or without supply are lost.
    if (!held_) to_device_.insert(to_device_.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
  };
  take();

  if (pace_ != Pace::Free) {
    double sim = sim_seconds();
    double target = sim + static_cast<double>(tick_cycles_) / cycles_per_second_;
    auto wall = [this] { return std::chrono::duration<double>(Clock::now() - wall0_).count(); };
    double w = wall();
    note_lag(sim, w);
    if (pace_ == Pace::Fast) {
      if (line_busy()) {
        ahead_credit_ = std::max(0.0, sim - w);
        target = -1;
      } else {
        target -= ahead_credit_;
      }
    }
    // Simulated time may not pass the wall clock: the next tick's time is
    // reached only once the wall clock is there.
    while (target >= 0 && (w = wall()) < target) {
      wait_for_host(target - w);
      control();
      take();
      if (pace_ == Pace::Fast && !to_device_.empty()) break;
    }
  }
  if (!tx_busy_ && !to_device_.empty()) drive();
  tick_alarm_.at(get_cycles().get() + tick_cycles_);
}

std::string Bridge::name_str() const { return name(); }

}  // namespace
}  // namespace veltra::gpsim

// The module library's table, looked up by gpsim when the library is loaded.
extern "C" {
Module_Types *get_mod_list() {
  static Module_Types list[] = {
      {{"veltra_bridge", "veltra_bridge"}, veltra::gpsim::Bridge::construct},
      {{nullptr, nullptr}, nullptr},
  };
  return list;
}
}
