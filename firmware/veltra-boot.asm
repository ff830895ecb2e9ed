; SPDX-License-Identifier: MIT
; Veltra Boot: the serial bootloader that Veltra Loader talks to, for the
; PIC16F877A, 16F876A, 16F874A and 16F873A with a 20 MHz crystal.
;
; Build (gputils):  gpasm -p p16f877a [-D BAUD=19200] [-D HELLO_MS=1000] veltra-boot.asm
;
; What the chip does after every reset:
;   1. listen HELLO_MS (1 s) for the hello byte 0xEA; anything else is ignored;
;   2. no hello: start the application (if one was ever written);
;   3. hello: answer 0xEB and serve commands until the end command:
;        0xEA           -> 0xEB (a hello repeated by the loader is answered again)
;        0xE3 packet    -> 0xE7 then one status byte:
;                            0xE4 written and read back equal
;                            0xE5 wrong sum, nothing written
;                            0xE6 refused, nothing written: an address it may
;                                 not write, more than 64 data bytes, an odd
;                                 byte count, a program word above 0x3FFF or an
;                                 EEPROM word above 0x00FF
;                            0xE8 written, but the read-back differs
;                          A program packet that lies within two flash
;                          blocks (the built-in image's records do) has its
;                          0xE7 sent as soon as it is in, so that it is on
;                          the line while the packet is checked and written;
;                          the status byte follows the write and its
;                          read-back, at most two block writes (16 ms at the
;                          data sheet's worst) later. Every other packet
;                          gets both after the writes: a data-EEPROM byte
;                          takes as long as a block, and the pause between
;                          the two bytes must stay well short of a host's
;                          50 ms between bytes.
;        0xED           -> 0xE4, then the application is started
;      A packet whose bytes stop for about 100 ms gets no answer; what
;      follows is dropped until the line has been quiet for as long (2 s at
;      most), so that the tail of a broken packet is never read as commands.
;      No wait on the USART is without end: an answer byte that cannot be
;      sent within four byte times restarts the USART and the wait for a
;      command, and the host sees a missing answer.
;   The packet: 0xE3, word address high, low, byte count C, sum of the data
;   bytes mod 256 (of the C div 2 whole words), then the words high byte first.
;   A flash block or an EEPROM byte that already holds what the packet asks
;   is not written again: that spares the chip the write's milliseconds and
;   the cells one of the erase/write cycles they last.
;
; Memory: the bootloader keeps the reset vector words 0x0000-0x0003 and the
; last 512 words of program memory (0x1E00-0x1FFF on the 8K parts,
; 0x0E00-0x0FFF on the 4K ones) and never writes either. The application's
; own words 0x0000-0x0003 are written to KEPT+4..KEPT+7 instead, and are run
; from there with PCLATH cleared; KEPT+8 then jumps on to 0x0004. Those four
; words must not jump into 0x0000-0x0003 themselves, and must not leave PCLATH
; bits 3-4 set if they fall through to 0x0004.
;
; A packet word that falls on the kept words is accepted without being
; written when it is 0x3FFF (an erased word, which is what a full image
; holds there) or equal to the word already stored; any other value refuses
; the whole packet. On the 4K parts the words 0x1000-0x1FFF do not exist and
; are accepted only as 0x3FFF. Words 0x2000-0x20FF (configuration) are
; refused. Word 0x2100 + n is data EEPROM byte n (the word's low byte).

        errorlevel -302         ; banks are selected by hand below
        radix   dec

        ifdef __16F877A
          include "p16f877a.inc"
PROG_WORDS equ 8192
EE_BYTES   equ 256
        endif
        ifdef __16F876A
          include "p16f876a.inc"
PROG_WORDS equ 8192
EE_BYTES   equ 256
        endif
        ifdef __16F874A
          include "p16f874a.inc"
PROG_WORDS equ 4096
EE_BYTES   equ 128
        endif
        ifdef __16F873A
          include "p16f873a.inc"
PROG_WORDS equ 4096
EE_BYTES   equ 128
        endif
        ifndef PROG_WORDS
          error "choose the chip with -p: p16f877a, p16f876a, p16f874a or p16f873a"
        endif

; -D BAUD=... and -D HELLO_MS=... on gpasm's command line replace these.
#ifndef BAUD
#define BAUD 19200
#endif
#ifndef HELLO_MS
#define HELLO_MS 1000
#endif

FOSC    equ     20000000

; The baud generator: the fast range (BRGH = 1) when its divisor fits in
; SPBRG, the slow one otherwise; a speed it misses by more than 2 % is refused.
        if (FOSC / 16 + BAUD / 2) / BAUD - 1 <= 255
BRG_DIV   equ 16
TXSTA_VAL equ (1 << TXEN) | (1 << BRGH)
        else
BRG_DIV   equ 64
TXSTA_VAL equ (1 << TXEN)
        endif
SPBRG_VAL equ (FOSC / BRG_DIV + BAUD / 2) / BAUD - 1
        if SPBRG_VAL > 255 || SPBRG_VAL < 0
          error "BAUD is out of reach of the baud generator at 20 MHz"
        endif
BAUD_REAL equ FOSC / (BRG_DIV * (SPBRG_VAL + 1))
        if (BAUD_REAL - BAUD) * 1000 / BAUD > 20 || (BAUD - BAUD_REAL) * 1000 / BAUD > 20
          error "BAUD cannot be made within 2 % at 20 MHz"
        endif

; Timer 1, 1:8 from the 5 MHz instruction clock: 62,500 counts are 100 ms.
TICK_COUNTS  equ 62500
; The drain after a broken packet counts ticks of 9.8 ms that run on
; whatever comes: 12 of them since the last byte (108 to 118 ms of quiet,
; more than the gap of RxTimed) end it, and so do 200 in all (2 s).
DRAIN_COUNTS equ 6250
DRAIN_QUIET  equ 12
DRAIN_TICKS  equ 200
; Four byte times of 10 bits: how long an answer byte may wait for TXREG.
TX_COUNTS    equ 40 * FOSC / (4 * 8 * BAUD)
HELLO_TICKS equ HELLO_MS / 100
        if HELLO_TICKS < 3 || HELLO_TICKS > 255
          error "HELLO_MS must be 300 to 25500"
        endif

; Timer 1 to about `counts` (to 256) before its overflow (TMR1IF), from bank 0.
T1Start macro   counts
        movlw   (65536 - (counts) + 128) >> 8
        call    T1Go
        endm

KEPT      equ PROG_WORDS - 512  ; first of the bootloader's own words at the top
KEPT_HIGH equ KEPT >> 8
PROG_HIGH equ PROG_WORDS >> 8
SLOT      equ KEPT + 4          ; where the application's words 0-3 go
EE_HIGH   equ 0x21              ; word addresses 0x2100-0x21FF are the EEPROM
BUF       equ 0xA0              ; packet data, bank 1, reached through FSR
BUF_SIZE  equ 64
EARLY_REACH equ 16              ; 2 x (W mod 4) + C up to this: two blocks at most

        __CONFIG _HS_OSC & _WDT_OFF & _PWRTE_ON & _BOREN_ON & _LVP_OFF & _CPD_OFF & _WRT_OFF & _DEBUG_OFF & _CP_OFF

; Working registers in bank 0. The ones the flash and EEPROM routines use
; sit at 0x70-0x7F, which banks 0 and 2 share on all four chips.
        cblock  0x20
          addrH, addrL          ; packet's word address
          count                 ; packet's byte count
          sum                   ; packet's sum, then the computed one
                                ; (these four are filled in this order)
          nwords                ; whole words in the packet
          left                  ; loop counter
          idx                   ; word index into the packet
          aH, aL                ; word address being looked at
          dH, dL                ; packet word at idx
          endH, endL            ; first address after the packet
          blkH, blkL            ; four-word block being written
          j                     ; word within the block
          ticks
          status
          quiet                 ; drain: ticks since the last byte
          txbyte                ; the byte TxByte is to send
        endc
        cblock  0x70
          eaH, eaL              ; address for the flash/EEPROM routines
          edH, edL              ; data for them
          tmp
        endc

; ---------------------------------------------------------------------------
; Reset vector: the only words of the bottom of memory that belong here.
        org     0x0000
        pagesel Boot
        goto    Boot
        if $ > 4
          error "the reset jump outgrew the four kept words"
        endif

; ---------------------------------------------------------------------------
        org     KEPT
ClearPclath:
        clrf    PCLATH
        return

; Entered with bank 0 selected and the peripherals back in their reset state.
; The return lands on SLOT with PCLATH really 0, which a goto from this page
; could not give.
        org     KEPT + 3
RunApplication:
        call    ClearPclath
        ; KEPT+4 .. KEPT+7: the application's first four words, written by
        ; the loader. Left out of this file, so they stay erased.
        org     KEPT + 8
        dw      0x2804          ; goto 0x0004 with PCLATH = 0

Boot:
        call    UsartOn
        movlw   b'00110001'     ; Timer 1 on, 1:8, instruction clock
        movwf   T1CON
        call    TickReload
        movlw   HELLO_TICKS
        movwf   ticks
HelloWait:
        btfsc   PIR1, RCIF
        goto    HelloByte
        btfss   PIR1, TMR1IF
        goto    HelloWait
        call    TickReload
        decfsz  ticks, f
        goto    HelloWait
        goto    TryApplication
HelloByte:
        call    RxByte
        xorlw   0xEA
        btfss   STATUS, Z
        goto    HelloWait
AnswerHello:
        movlw   0xEB
        call    TxByte          ; sent or not, the next command is awaited

; ---------------------------------------------------------------------------
Serve:
        call    RxWait
        xorlw   0xEA
        btfsc   STATUS, Z
        goto    AnswerHello
        xorlw   0xEA ^ 0xED
        btfsc   STATUS, Z
        goto    EndCommand
        xorlw   0xED ^ 0xE3
        btfss   STATUS, Z
        goto    Serve

; A data packet: header, then all C bytes (so that the next command is read
; where it starts), keeping what fits in the buffer.
        movlw   addrH           ; addrH, addrL, count, sum in a row
        movwf   FSR
        movlw   4
        movwf   left
ReceiveHeader:
        call    RxTimed
        btfsc   STATUS, C
        goto    Drain
        movwf   INDF
        incf    FSR, f
        decfsz  left, f
        goto    ReceiveHeader
        movlw   BUF
        movwf   FSR
        movf    count, w
        movwf   left
        btfsc   STATUS, Z
        goto    Received
ReceiveData:
        call    RxTimed
        btfsc   STATUS, C
        goto    Drain
        movf    FSR, w
        sublw   BUF + BUF_SIZE - 1
        btfss   STATUS, C
        goto    ReceiveNext     ; beyond the buffer: dropped, refused below
        movf    tmp, w
        movwf   INDF
        incf    FSR, f
ReceiveNext:
        decfsz  left, f
        goto    ReceiveData
; The first answer byte says no more than that the packet came whole: sent
; now, it is on the line while the packet is checked and written.
Received:
        call    EarlyAnswer
        btfss   STATUS, C
        goto    Checking        ; 0xE7 after the writes
        movlw   0xE7
        call    TxByte
        btfsc   STATUS, C
        goto    Serve           ; not sent: nothing is written either
Checking:
        movlw   0xE6
        movwf   status
        movf    count, w
        sublw   BUF_SIZE
        btfss   STATUS, C
        goto    Answer
        btfsc   count, 0        ; an odd count: its last byte is in no word
        goto    Answer

; The sum covers the whole words only, as the loader computes it.
        bcf     STATUS, C
        rrf     count, w
        movwf   nwords
        movwf   left
        movlw   BUF
        movwf   FSR
        movf    left, f
        btfsc   STATUS, Z
        goto    Summed
SumWord:
        movf    INDF, w
        subwf   sum, f
        incf    FSR, f
        movf    INDF, w
        subwf   sum, f
        incf    FSR, f
        decfsz  left, f
        goto    SumWord
Summed:
        movlw   0xE5
        movwf   status
        movf    sum, f
        btfss   STATUS, Z
        goto    Answer

; Every word is looked at before any is written: a refused packet leaves the
; chip as it was.
        movlw   0xE6
        movwf   status
        clrf    idx
CheckWord:
        movf    idx, w
        xorwf   nwords, w
        btfsc   STATUS, Z
        goto    Checked
        call    LoadWord
        incf    idx, f
        movf    aH, w
        sublw   EE_HIGH
        btfss   STATUS, C
        goto    Answer          ; above the EEPROM
        movf    aH, w
        xorlw   EE_HIGH
        btfsc   STATUS, Z
        goto    CheckEeprom
        movf    dH, w           ; a program word has 14 bits
        andlw   0xC0
        btfss   STATUS, Z
        goto    Answer
        movf    aH, w
        sublw   KEPT_HIGH - 1
        btfsc   STATUS, C
        goto    CheckWord       ; application memory
        movf    aH, w
        xorlw   0x20
        btfsc   STATUS, Z
        goto    Answer          ; the configuration area
        call    IsErased
        btfsc   STATUS, Z
        goto    CheckWord       ; erased: kept or absent, taken as it is
        movf    aH, w
        sublw   PROG_HIGH - 1
        btfss   STATUS, C
        goto    Answer          ; memory this chip does not have
        movf    aH, w           ; a kept word: only the value it holds
        movwf   eaH
        movf    aL, w
        movwf   eaL
        call    FlashRead
        call    SameAsRead
        btfss   STATUS, Z
        goto    Answer
        goto    CheckWord
CheckEeprom:
        movf    dH, f           ; an EEPROM byte has 8 bits
        btfss   STATUS, Z
        goto    Answer
        if EE_BYTES < 256
          movf  aL, w
          sublw EE_BYTES - 1
          btfss STATUS, C
          goto  Answer
        endif
        goto    CheckWord

; Write block by block. Flash takes whole aligned four-word blocks: words of
; a block that the packet does not cover are read and written back as they
; were. Each block is read back once all four words are in.
Checked:
        movf    nwords, w
        btfsc   STATUS, Z
        goto    Written
        addwf   addrL, w
        movwf   endL
        movf    addrH, w
        btfsc   STATUS, C
        addlw   1
        movwf   endH
        movf    addrL, w
        andlw   0xFC
        movwf   blkL
        movf    addrH, w
        movwf   blkH
NextBlock:
        movf    endL, w         ; done when blk >= end
        subwf   blkL, w
        movf    endH, w
        btfss   STATUS, C
        incf    endH, w
        subwf   blkH, w
        btfsc   STATUS, C
        goto    Written
        movlw   0xE8
        movwf   status
        movf    blkH, w
        xorlw   EE_HIGH
        btfsc   STATUS, Z
        goto    EepromBlock
        movf    blkH, w
        sublw   KEPT_HIGH - 1
        btfss   STATUS, C
        goto    BlockDone       ; kept or absent words: checked, never written

; A block that already holds the packet's words is left alone. Otherwise it
; is written once and compared again: status E9 until it has been written,
; E8 after.
        bsf     status, 0
FlashVerify:
        clrf    j
FlashVerifyWord:
        call    BlockWord
        btfss   STATUS, Z
        goto    FlashVerifyNext
        call    LoadWord
        call    FlashRead
        call    SameAsRead
        btfss   STATUS, Z
        goto    FlashDiffers
FlashVerifyNext:
        incf    j, f
        btfss   j, 2
        goto    FlashVerifyWord
        goto    BlockDone
FlashDiffers:
        btfss   status, 0       ; written, and still not as asked
        goto    Answer
        bcf     status, 0
        clrf    j
FlashBlockWord:
        call    BlockWord
        btfss   STATUS, Z
        goto    FlashKeepWord
        call    LoadWord
        movf    dH, w
        movwf   edH
        movf    dL, w
        movwf   edL
        goto    FlashPutWord
FlashKeepWord:
        call    FlashRead
FlashPutWord:
        call    FlashWrite
        incf    j, f
        btfss   j, 2
        goto    FlashBlockWord
        goto    FlashVerify

EepromBlock:
        clrf    j
EepromWord:
        call    BlockWord
        btfss   STATUS, Z
        goto    EepromNext
        call    LoadWord
        clrf    eaH             ; BlockWord left the EEPROM's 0x21 there
        call    EeRead
        xorwf   dL, w
        btfsc   STATUS, Z
        goto    EepromNext      ; already there: spare the cell a write
        movf    dL, w
        movwf   edL
        call    EeWrite
        call    EeRead
        xorwf   dL, w
        btfss   STATUS, Z
        goto    Answer
EepromNext:
        incf    j, f
        btfss   j, 2
        goto    EepromWord

BlockDone:
        movlw   4
        addwf   blkL, f
        btfsc   STATUS, C
        incf    blkH, f
        goto    NextBlock

Written:
        movlw   0xE4
        movwf   status
Answer:
        call    EarlyAnswer     ; the 0xE7 went already
        btfsc   STATUS, C
        goto    AnswerStatus
        movlw   0xE7
        call    TxByte
        btfss   STATUS, C
        goto    AnswerNow       ; right behind it, while the 0xE7 shifts out
        goto    Serve
AnswerStatus:
        ; gpsim's USART loses a byte put in TXREG just as its shift
        ; register empties, which a status that follows the 0xE7 by about a
        ; byte time can hit: it goes in once the 0xE7 is out.
        call    TxDrain
AnswerNow:
        movf    status, w
        call    TxByte
        goto    Serve

; A packet broke off: what follows may be its tail, which must not be read
; as commands. Bytes are dropped until none has come for DRAIN_QUIET ticks,
; or DRAIN_TICKS have passed in all (a host that sends a hello every 100 ms
; is then answered after all).
Drain:
        clrf    quiet
        movlw   DRAIN_TICKS
        movwf   ticks
        T1Start DRAIN_COUNTS
DrainWait:
        btfsc   PIR1, RCIF
        goto    DrainByte
        btfss   PIR1, TMR1IF
        goto    DrainWait
        T1Start DRAIN_COUNTS
        incf    quiet, f
        movf    quiet, w
        xorlw   DRAIN_QUIET
        btfsc   STATUS, Z
        goto    Serve
        decfsz  ticks, f
        goto    DrainWait
        goto    Serve
DrainByte:
        call    RxByte
        clrf    quiet
        goto    DrainWait

EndCommand:
        movlw   0xE4
        call    TxByte
        btfsc   STATUS, C       ; the answer did not go: stay and serve
        goto    Serve
        ; falls through

; ---------------------------------------------------------------------------
; Start the application unless none was ever written.
TryApplication:
        movlw   high SLOT
        movwf   eaH
        movlw   low SLOT
        movwf   eaL
        call    FlashRead
        movlw   0xFF
        movwf   dL
        movlw   0x3F
        movwf   dH
        call    SameAsRead
        btfsc   STATUS, Z
        goto    Serve           ; erased: nothing to start, stay here

        call    TxDrain         ; let the last answer leave the line, if it can
        bsf     STATUS, RP0     ; bank 1
        clrf    TXSTA
        clrf    SPBRG
        bsf     TRISC, 6
        bcf     STATUS, RP0     ; bank 0
        clrf    RCSTA
        clrf    T1CON
        clrf    TMR1H
        clrf    TMR1L
        bcf     PIR1, TMR1IF
        clrf    STATUS
        goto    RunApplication

; ---------------------------------------------------------------------------
; Helpers. All are entered and left in bank 0.

; Timer 1 to 100 ms before its overflow.
TickReload:
        movlw   (65536 - TICK_COUNTS + 128) >> 8
        ; falls through

; Timer 1 to W * 256 counts below its overflow.
T1Go:
        bcf     T1CON, TMR1ON
        movwf   TMR1H
        clrf    TMR1L
        bsf     T1CON, TMR1ON
        bcf     PIR1, TMR1IF
        return

; The USART at the line speed, 8N1, receiving and sending.
UsartOn:
        ; The pin idles high (a stop bit's level) whenever the USART lets go
        ; of it: when the application is started, or the USART restarted,
        ; just after a byte's last bit. A low latch there makes a glitch that
        ; may land in that stop bit and spoil the byte.
        bsf     PORTC, 6
        bsf     STATUS, RP0     ; bank 1
        ; The USART drives TX whatever TRISC6 says; gpsim's only once it is
        ; an output.
        bcf     TRISC, 6
        movlw   SPBRG_VAL
        movwf   SPBRG
        movlw   TXSTA_VAL
        movwf   TXSTA
        bcf     STATUS, RP0     ; bank 0
        movlw   (1 << SPEN) | (1 << CREN)
        movwf   RCSTA
        return

; W out on the line: C clear once it is in TXREG. When TXREG does not empty
; within four byte times, the USART is switched off and on again (which
; empties both its buffers) and C is set: the byte is not sent.
TxByte:
        movwf   txbyte
        T1Start TX_COUNTS
TxWait:
        btfsc   PIR1, TXIF
        goto    TxPut
        btfss   PIR1, TMR1IF
        goto    TxWait
        bsf     STATUS, RP0     ; bank 1
        clrf    TXSTA
        bcf     STATUS, RP0     ; bank 0
        clrf    RCSTA
        call    UsartOn
        bsf     STATUS, C
        return
TxPut:
        movf    txbyte, w
        movwf   TXREG
        bcf     STATUS, C
        return

; Waits until the USART has sent all it was given, four byte times at most.
TxDrain:
        T1Start TX_COUNTS
TxDrainWait:
        btfsc   PIR1, TMR1IF
        return
        btfss   PIR1, TXIF
        goto    TxDrainWait
        bsf     STATUS, RP0     ; bank 1
        btfss   TXSTA, TRMT
        goto    TxDrainBusy
        bcf     STATUS, RP0     ; bank 0
        return
TxDrainBusy:
        bcf     STATUS, RP0     ; bank 0
        goto    TxDrainWait

; One received byte in W and tmp. An overrun stops the receiver until
; CREN is toggled.
RxWait:
        btfss   PIR1, RCIF
        goto    RxWait
RxByte:
        movf    RCREG, w
        movwf   tmp
        btfss   RCSTA, OERR
        goto    RxGot
        bcf     RCSTA, CREN
        bsf     RCSTA, CREN
RxGot:
        movf    tmp, w
        return

; Like RxWait, but gives up after one Timer 1 overflow (105 ms): C set.
RxTimed:
        movlw   0
        call    T1Go
RxTimedWait:
        btfsc   PIR1, RCIF
        goto    RxTimedGot
        btfss   PIR1, TMR1IF
        goto    RxTimedWait
        bsf     STATUS, C
        return
RxTimedGot:
        call    RxByte
        bcf     STATUS, C
        return

; C set when the packet's 0xE7 goes as soon as it is in: a program packet
; within two flash blocks, 2 x (W mod 4) + C bytes up to EARLY_REACH, whose
; writes take 16 ms at most. An EEPROM packet's bytes take a block's time
; each. (A count that overflows the sum is refused at once: early is right.)
EarlyAnswer:
        bcf     STATUS, C
        movf    addrH, w
        xorlw   EE_HIGH
        btfsc   STATUS, Z
        return
        rlf     addrL, w
        andlw   6
        addwf   count, w
        sublw   EARLY_REACH
        return

; Packet word idx: dH and dL as they came, its address in aH:aL.
LoadWord:
        bcf     STATUS, C
        rlf     idx, w
        addlw   BUF
        movwf   FSR
        movf    INDF, w
        movwf   dH
        incf    FSR, f
        movf    INDF, w
        movwf   dL
        movf    idx, w
        addwf   addrL, w
        movwf   aL
        movf    addrH, w
        btfsc   STATUS, C
        addlw   1
        movwf   aH
        return

; Z set when dH:dL is an erased word.
IsErased:
        incf    dL, w
        btfss   STATUS, Z
        return
        movf    dH, w
        xorlw   0x3F
        return

; Z set when edH:edL (just read) equals dH:dL.
SameAsRead:
        movf    edL, w
        xorwf   dL, w
        btfss   STATUS, Z
        return
        movf    edH, w
        xorwf   dH, w
        return

; Word j of the current block: its address in aH:aL, where it is stored in
; eaH:eaL (words 0-3 at SLOT), idx to it; Z set when the packet holds it.
BlockWord:
        movf    blkL, w
        iorwf   j, w
        movwf   aL
        movwf   eaL
        movf    blkH, w
        movwf   aH
        movwf   eaH
        iorwf   blkL, w         ; block 0 is the application's reset words
        btfss   STATUS, Z
        goto    BlockWordIn
        movlw   high SLOT
        movwf   eaH
        movlw   low SLOT
        iorwf   eaL, f
BlockWordIn:
        movf    addrL, w        ; idx = a - addr, if 0 <= that < nwords
        subwf   aL, w
        movwf   idx
        movf    addrH, w
        btfss   STATUS, C
        incf    addrH, w
        subwf   aH, w
        btfss   STATUS, C
        goto    BlockWordOut
        btfss   STATUS, Z
        goto    BlockWordOut
        movf    nwords, w
        subwf   idx, w
        btfsc   STATUS, C
        goto    BlockWordOut
        bsf     STATUS, Z
        return
BlockWordOut:
        bcf     STATUS, Z
        return

; EEADRH:EEADR from eaH:eaL, EEDATH cleared; left in bank 2. gpsim adds
; EEADRH into a data-EEPROM address and hands EEDATH back above the byte
; read, so the EEPROM's callers give eaH as 0.
Address:
        bsf     STATUS, RP1     ; bank 2
        movf    eaH, w
        movwf   EEADRH
        movf    eaL, w
        movwf   EEADR
        clrf    EEDATH
        return

; Program memory at eaH:eaL into edH:edL.
FlashRead:
        call    Address
        bsf     STATUS, RP0     ; bank 3
        bsf     EECON1, EEPGD
        bsf     EECON1, RD
        nop                     ; the flash read takes these two cycles
        nop
        bcf     STATUS, RP0     ; bank 2
        movf    EEDATA, w
        movwf   edL
        movf    EEDATH, w
        movwf   edH
        bcf     STATUS, RP1     ; bank 0
        return

; edH:edL into the program memory buffer at eaH:eaL; the write of a block's
; fourth word erases and programs the whole block.
FlashWrite:
        call    Address
        movf    edH, w
        movwf   EEDATH
        movf    edL, w
        movwf   EEDATA
        bsf     STATUS, RP0     ; bank 3
        bsf     EECON1, EEPGD
        goto    Unlock

; Data EEPROM byte eaL (eaH 0) into W.
EeRead:
        call    Address
        bsf     STATUS, RP0     ; bank 3
        bcf     EECON1, EEPGD
        bsf     EECON1, RD
        bcf     STATUS, RP0     ; bank 2
        movf    EEDATA, w
        bcf     STATUS, RP1     ; bank 0
        return

; edL into data EEPROM byte eaL (eaH 0).
EeWrite:
        call    Address
        movf    edL, w
        movwf   EEDATA
        bsf     STATUS, RP0     ; bank 3
        bcf     EECON1, EEPGD
        ; falls through

; The unlock sequence and the write, in bank 3; back in bank 0 once WR is
; clear. A flash write stalls the CPU on the chip itself, an EEPROM write
; does not; waiting on WR covers both.
Unlock:
        bsf     EECON1, WREN
        movlw   0x55
        movwf   EECON2
        movlw   0xAA
        movwf   EECON2
        bsf     EECON1, WR
        nop
        nop
UnlockWait:
        btfsc   EECON1, WR
        goto    UnlockWait
        bcf     EECON1, WREN
        bcf     STATUS, RP0
        bcf     STATUS, RP1     ; bank 0
        bcf     PIR2, EEIF
        return

        if $ > PROG_WORDS
          error "the bootloader outgrew its kept words"
        endif

        end
