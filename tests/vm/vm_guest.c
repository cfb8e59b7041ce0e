/* The guest's side of the virtual-machine test: one static program with a
 * command per step, run by the guest's init script (tests/vm/init.sh).
 *
 *   relay PORTDEV TCPPORT   listen on 127.0.0.1:TCPPORT, take one
 *                           connection and carry its bytes to and from the
 *                           virtio-serial port PORTDEV until either side ends
 *   attach TCPPORT BUSID    import BUSID from the USB/IP server on
 *                           127.0.0.1:TCPPORT and hand the socket to vhci-hcd
 *                           (what `usbip attach` does), on vhci port 0
 *   detach                  detach vhci port 0
 *   wait-device VID PID S   wait up to S seconds for the device to enumerate
 *   capture RATE SECONDS    read from /dev/snd/pcmC0D0c through ALSA's kernel
 *                           interface; report the pace and whether the
 *                           samples count on without a gap
 *   playback RATE SECONDS   write a counting pattern to /dev/snd/pcmC0D0p
 *   tone-capture RATE SECONDS FREQ   read and report the main frequency
 *   tone-playback RATE SECONDS FREQ  write a sine tone
 *   hid                     read the report descriptor size and feature
 *                           report 0x11 through hidraw
 *   hid-wait ID SECONDS     play the softphone's keep-alive, then wait for
 *                           an input report with report id ID (hex)
 *
 * Every result is one line "RESULT <step> key=value ..." on standard output;
 * the host's test reads them from the serial console. Exit status 0 means
 * the step ran, not that its figures are good: the host judges those. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <sound/asound.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int write_all(int fd, const void* buf, size_t n) {
  const uint8_t* p = buf;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int read_all(int fd, void* buf, size_t n) {
  uint8_t* p = buf;
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

/* ---- relay ---- */

static int cmd_relay(const char* portdev, int tcp_port) {
  int ser = open(portdev, O_RDWR | O_NOCTTY);
  if (ser < 0) {
    printf("RESULT relay error=open-%s-%d\n", portdev, errno);
    return 1;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)tcp_port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0) {
    printf("RESULT relay error=listen-%d\n", errno);
    return 1;
  }
  printf("RESULT relay listening=%d\n", tcp_port);
  fflush(stdout);
  int c = accept(ls, NULL, NULL);
  close(ls);
  if (c < 0) return 1;
  uint8_t buf[65536];
  struct pollfd p[2] = {{.fd = c, .events = POLLIN}, {.fd = ser, .events = POLLIN}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0 || write_all(ser, buf, (size_t)n) != 0) break;
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = read(ser, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0 || write_all(c, buf, (size_t)n) != 0) break;
    }
  }
  close(c);
  close(ser);
  return 0;
}

/* ---- attach / detach ---- */

#define VHCI "/sys/devices/platform/vhci_hcd.0"

static uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int cmd_attach(int tcp_port, const char* busid) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)tcp_port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    printf("RESULT attach error=connect-%d\n", errno);
    return 1;
  }
  uint8_t req[8 + 32] = {0x01, 0x11, 0x80, 0x03};
  strncpy((char*)req + 8, busid, 31);
  if (write_all(s, req, sizeof req) != 0) {
    printf("RESULT attach error=send\n");
    return 1;
  }
  uint8_t rep[8 + 312];
  if (read_all(s, rep, 8) != 0 || be32(rep + 4) != 0 || read_all(s, rep + 8, 312) != 0) {
    printf("RESULT attach error=import-refused\n");
    return 1;
  }
  const uint8_t* dev = rep + 8;
  uint32_t busnum = be32(dev + 256 + 32), devnum = be32(dev + 256 + 36), speed = be32(dev + 256 + 40);
  char line[128];
  snprintf(line, sizeof line, "%d %d %u %u", 0, s, busnum << 16 | devnum, speed);
  int fd = open(VHCI "/attach", O_WRONLY);
  if (fd < 0 || write(fd, line, strlen(line)) < 0) {
    printf("RESULT attach error=vhci-%d\n", errno);
    return 1;
  }
  close(fd);
  close(s); /* the kernel holds its own reference now */
  printf("RESULT attach ok=1 speed=%u devid=%u\n", speed, busnum << 16 | devnum);
  return 0;
}

static int cmd_detach(void) {
  int fd = open(VHCI "/detach", O_WRONLY);
  int ok = fd >= 0 && write(fd, "0", 1) == 1;
  if (fd >= 0) close(fd);
  printf("RESULT detach ok=%d errno=%d\n", ok, ok ? 0 : errno);
  return ok ? 0 : 1;
}

static int read_hex_file(const char* path, unsigned* out) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  int n = fscanf(f, "%x", out);
  fclose(f);
  return n == 1 ? 0 : -1;
}

static int cmd_wait_device(unsigned vid, unsigned pid, int seconds) {
  double end = now_s() + seconds;
  char path[256];
  while (now_s() < end) {
    for (int bus = 1; bus <= 4; ++bus) {
      for (int port = 1; port <= 8; ++port) {
        unsigned v, p;
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%d-%d/idVendor", bus, port);
        if (read_hex_file(path, &v) != 0) continue;
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%d-%d/idProduct", bus, port);
        if (read_hex_file(path, &p) != 0 || v != vid || p != pid) continue;
        printf("RESULT wait-device found=%d-%d\n", bus, port);
        return 0;
      }
    }
    usleep(100 * 1000);
  }
  printf("RESULT wait-device found=none\n");
  return 1;
}

/* ---- PCM through ALSA's kernel interface ---- */

enum { kPeriods = 100 };

static void mask_set(struct snd_pcm_hw_params* p, int var, unsigned bit) {
  struct snd_mask* m = &p->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
  memset(m, 0, sizeof *m);
  m->bits[bit / 32] = 1u << (bit % 32);
}

static void interval_set(struct snd_pcm_hw_params* p, int var, unsigned lo, unsigned hi) {
  struct snd_interval* i = &p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
  memset(i, 0, sizeof *i);
  i->min = lo;
  i->max = hi;
  if (lo == hi) i->integer = 1;
}

/* Opens the PCM at RATE, mono S16_LE, 10 ms periods in a 1 s buffer, as
 * sound servers use: ALSA gives up on a stream (EIO) when no period passes
 * within 1.1 buffer times, and a guest under software emulation on a busy
 * machine can stall longer than a short buffer. -1 on failure (printed). */
static int pcm_open(const char* dev, const char* step, unsigned rate) {
  int fd = open(dev, O_RDWR);
  if (fd < 0) {
    printf("RESULT %s error=open-%d\n", step, errno);
    return -1;
  }
  struct snd_pcm_hw_params hw;
  memset(&hw, 0, sizeof hw);
  for (int i = 0; i <= SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK; ++i)
    memset(&hw.masks[i], 0xff, sizeof hw.masks[i]);
  for (int i = 0; i <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; ++i)
    hw.intervals[i].max = ~0u;
  hw.rmask = ~0u;
  mask_set(&hw, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
  mask_set(&hw, SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_FORMAT_S16_LE);
  mask_set(&hw, SNDRV_PCM_HW_PARAM_SUBFORMAT, SNDRV_PCM_SUBFORMAT_STD);
  interval_set(&hw, SNDRV_PCM_HW_PARAM_CHANNELS, 1, 1);
  interval_set(&hw, SNDRV_PCM_HW_PARAM_RATE, rate, rate);
  interval_set(&hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rate / 100, rate / 100);
  interval_set(&hw, SNDRV_PCM_HW_PARAM_PERIODS, kPeriods, kPeriods);
  if (ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &hw) != 0) {
    printf("RESULT %s error=hw-params-%d\n", step, errno);
    close(fd);
    return -1;
  }
  if (ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) != 0) {
    printf("RESULT %s error=prepare-%d\n", step, errno);
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads SECONDS of audio into a new buffer; counts over- and underruns. */
static int16_t* pcm_read(int fd, unsigned rate, int seconds, unsigned* xruns, double* elapsed) {
  const unsigned total = rate * (unsigned)seconds, chunk = rate / 100;
  int16_t* pcm = calloc(total, sizeof *pcm);
  if (ioctl(fd, SNDRV_PCM_IOCTL_START) != 0) {
    printf("RESULT capture-start errno=%d\n", errno);
    free(pcm);
    return NULL;
  }
  double t0 = 0;
  for (unsigned got = 0; got < total;) {
    struct snd_xferi x = {.buf = pcm + got, .frames = chunk};
    if (ioctl(fd, SNDRV_PCM_IOCTL_READI_FRAMES, &x) != 0) {
      /* EPIPE: an overrun; EIO: ALSA's own give-up after a stall. Both
       * restart the stream and are counted. */
      if (errno == EPIPE || errno == EIO) {
        ++*xruns;
        ioctl(fd, SNDRV_PCM_IOCTL_PREPARE);
        ioctl(fd, SNDRV_PCM_IOCTL_START);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      free(pcm);
      return NULL;
    }
    /* The pace counts from the first period in, once the stream runs. */
    if (got == 0) t0 = now_s();
    got += (unsigned)x.result;
  }
  *elapsed = now_s() - t0;
  return pcm;
}

static int pcm_write(int fd, const int16_t* pcm, unsigned rate, int seconds, unsigned* xruns, double* elapsed) {
  const unsigned total = rate * (unsigned)seconds, chunk = rate / 100;
  /* The first buffer's worth fills at once; the pace counts from there to
   * the last write, which waits for the device all along. */
  double t0 = now_s();
  int timing = 0;
  for (unsigned put = 0; put < total;) {
    if (!timing && put >= kPeriods * chunk) {
      t0 = now_s();
      timing = 1;
    }
    struct snd_xferi x = {.buf = (void*)(pcm + put), .frames = chunk};
    if (ioctl(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) != 0) {
      if (errno == EPIPE || errno == EIO) {
        ++*xruns;
        ioctl(fd, SNDRV_PCM_IOCTL_PREPARE);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    put += (unsigned)x.result;
  }
  *elapsed = now_s() - t0;
  ioctl(fd, SNDRV_PCM_IOCTL_DRAIN);
  return 0;
}

/* Records SECONDS from the capture device for the step STEP; NULL on a
 * failure (printed). */
static int16_t* record(const char* step, unsigned rate, int seconds, unsigned* xruns, double* elapsed) {
  int fd = pcm_open("/dev/snd/pcmC0D0c", step, rate);
  if (fd < 0) return NULL;
  int16_t* pcm = pcm_read(fd, rate, seconds, xruns, elapsed);
  if (!pcm) printf("RESULT %s error=read-%d\n", step, errno);
  close(fd);
  return pcm;
}

/* Plays PCM (SECONDS of it) into the playback device; 0 when it was all
 * written. */
static int play(const char* step, const int16_t* pcm, unsigned rate, int seconds, unsigned* xruns, double* elapsed) {
  int fd = pcm_open("/dev/snd/pcmC0D0p", step, rate);
  if (fd < 0) return -1;
  int rc = pcm_write(fd, pcm, rate, seconds, xruns, elapsed);
  if (rc != 0) printf("RESULT %s error=write-%d\n", step, errno);
  close(fd);
  return rc;
}

static int cmd_capture(unsigned rate, int seconds) {
  unsigned xruns = 0;
  double elapsed = 0;
  int16_t* pcm = record("capture", rate, seconds, &xruns, &elapsed);
  if (!pcm) return 1;
  /* The device side fills every capture block with a count that runs on
   * across blocks: any other step is a lost or repeated sample. */
  const unsigned total = rate * (unsigned)seconds;
  unsigned breaks = 0;
  for (unsigned i = 1; i < total; ++i)
    if ((uint16_t)(pcm[i - 1] + 1) != (uint16_t)pcm[i]) ++breaks;
  /* The first period arrives before the clock starts: the pace is over the
   * rest. */
  const double pace = (double)(total - rate / 100) / rate / elapsed;
  printf("RESULT capture frames=%u breaks=%u xruns=%u pace=%.4f\n", total, breaks, xruns, pace);
  free(pcm);
  return 0;
}

static int cmd_playback(unsigned rate, int seconds) {
  const unsigned total = rate * (unsigned)seconds;
  int16_t* pcm = malloc(total * sizeof *pcm);
  for (unsigned i = 0; i < total; ++i) pcm[i] = (int16_t)(uint16_t)i;
  unsigned xruns = 0;
  double elapsed = 0;
  int rc = play("playback", pcm, rate, seconds, &xruns, &elapsed);
  free(pcm);
  if (rc != 0) return 1;
  const double pace = (double)(total - kPeriods * (rate / 100)) / rate / elapsed;
  printf("RESULT playback frames=%u xruns=%u pace=%.4f\n", total, xruns, pace);
  return 0;
}

/* The frequency of a tone from its zero crossings between the first and last
 * one, and its level, over the loud part of the recording. */
static int cmd_tone_capture(unsigned rate, int seconds, double freq) {
  unsigned xruns = 0;
  double elapsed = 0;
  int16_t* pcm = record("tone-capture", rate, seconds, &xruns, &elapsed);
  if (!pcm) return 1;
  const unsigned total = rate * (unsigned)seconds;
  /* Loud 10 ms blocks: the tone; quiet ones are the time before it arrives. */
  unsigned loud_blocks = 0, first = 0, last = 0, crossings = 0;
  int have_first = 0;
  for (unsigned b = 0; b + rate / 100 <= total; b += rate / 100) {
    double e = 0;
    for (unsigned i = b; i < b + rate / 100; ++i) e += (double)pcm[i] * pcm[i];
    if (sqrt(e / (rate / 100)) > 300) ++loud_blocks;
  }
  for (unsigned i = 1; i < total; ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0 && abs(pcm[i]) + abs(pcm[i - 1]) > 200) {
      if (!have_first) {
        first = i;
        have_first = 1;
      } else {
        ++crossings;
        last = i;
      }
    }
  }
  double measured = crossings && last > first ? crossings * (double)rate / (last - first) : 0;
  printf("RESULT tone-capture loud_ms=%u freq=%.2f want=%.0f xruns=%u\n", loud_blocks * 10, measured, freq, xruns);
  free(pcm);
  return 0;
}

static int cmd_tone_playback(unsigned rate, int seconds, double freq) {
  const unsigned total = rate * (unsigned)seconds;
  int16_t* pcm = malloc(total * sizeof *pcm);
  for (unsigned i = 0; i < total; ++i) pcm[i] = (int16_t)(8000 * sin(2 * M_PI * freq * i / rate));
  unsigned xruns = 0;
  double elapsed = 0;
  int rc = play("tone-playback", pcm, rate, seconds, &xruns, &elapsed);
  free(pcm);
  printf("RESULT tone-playback ok=%d xruns=%u\n", rc == 0, xruns);
  return rc == 0 ? 0 : 1;
}

/* ---- HID ---- */

static int cmd_hid(void) {
  int fd = open("/dev/hidraw0", O_RDWR);
  if (fd < 0) {
    printf("RESULT hid error=open-%d\n", errno);
    return 1;
  }
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) size = -1;
  uint8_t feature[64] = {0x11};
  int got = ioctl(fd, HIDIOCGFEATURE(sizeof feature), feature);
  struct hidraw_devinfo info;
  memset(&info, 0, sizeof info);
  ioctl(fd, HIDIOCGRAWINFO, &info);
  printf("RESULT hid desc_size=%d feature_11=%d vid=%04x pid=%04x\n", size, got, (unsigned)(uint16_t)info.vendor,
         (unsigned)(uint16_t)info.product);
  close(fd);
  return 0;
}

/* Plays the softphone's first keep-alive (output report 3, byte 1 0xC1:
 * from then on the device sends input reports), then reads input reports
 * until one with report id WANT arrives or SECONDS pass; prints the ids. */
static int cmd_hid_wait(int want, int seconds) {
  int fd = open("/dev/hidraw0", O_RDWR);
  if (fd < 0) {
    printf("RESULT hid-wait error=open-%d\n", errno);
    return 1;
  }
  uint8_t keepalive[33] = {0x03, 0xC1};
  int wrote = (int)write(fd, keepalive, sizeof keepalive);
  printf("RESULT hid-wait ready=1 keepalive=%d\n", wrote);
  char ids[256] = "";
  size_t used = 0;
  int found = 0;
  uint8_t report[64];
  int got = 0;
  double end = now_s() + seconds;
  while (!found && now_s() < end) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 200) != 1) continue;
    int n = (int)read(fd, report, sizeof report);
    if (n <= 0) break;
    if (used + 4 < sizeof ids) used += (size_t)snprintf(ids + used, sizeof ids - used, "%s%02x", used ? "," : "", report[0]);
    if (report[0] == want) {
      found = 1;
      got = n;
    }
  }
  printf("RESULT hid-wait found=%d ids=%s", found, used ? ids : "-");
  for (int i = 0; i < got; ++i) printf("%s%02x", i ? "" : " report=", report[i]);
  printf("\n");
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) return 2;
  const char* c = argv[1];
  if (!strcmp(c, "relay") && argc == 4) return cmd_relay(argv[2], atoi(argv[3]));
  if (!strcmp(c, "attach") && argc == 4) return cmd_attach(atoi(argv[2]), argv[3]);
  if (!strcmp(c, "detach")) return cmd_detach();
  if (!strcmp(c, "wait-device") && argc == 5)
    return cmd_wait_device((unsigned)strtoul(argv[2], NULL, 16), (unsigned)strtoul(argv[3], NULL, 16), atoi(argv[4]));
  if (!strcmp(c, "capture") && argc == 4) return cmd_capture((unsigned)atoi(argv[2]), atoi(argv[3]));
  if (!strcmp(c, "playback") && argc == 4) return cmd_playback((unsigned)atoi(argv[2]), atoi(argv[3]));
  if (!strcmp(c, "tone-capture") && argc == 5)
    return cmd_tone_capture((unsigned)atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
  if (!strcmp(c, "tone-playback") && argc == 5)
    return cmd_tone_playback((unsigned)atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
  if (!strcmp(c, "hid")) return cmd_hid();
  if (!strcmp(c, "hid-wait") && argc == 4) return cmd_hid_wait((int)strtol(argv[2], NULL, 16), atoi(argv[3]));
  fprintf(stderr, "unknown command\n");
  return 2;
}
