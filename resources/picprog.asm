; SPDX-License-Identifier: MIT
; The firmware that Veltra Loader writes into the device: a small program for
; the PIC16F877A that blinks an LED on RB0, about half a second on and half a
; second off with the 20 MHz crystal of the device board.
;
; Assembled with gpasm (gputils) by make_image.sh beside this file, which
; also turns gpasm's output into picprog.hex, the image the loader carries.
;
; There is deliberately no __CONFIG here and no EEPROM data (no org 0x2100):
; the device's bootloader owns the configuration word, which is set when the
; board is made, and the bootloader cannot rewrite it anyway. The image holds
; program memory only.

        list    p=16f877a, r=dec
        include "p16f877a.inc"

; The delay counters live in the RAM that every bank shares (0x70-0x7F), so
; the delay works whichever bank is selected.
        cblock  0x70
          inner
          middle
          outer
        endc

; Reset vector. PCLATH is cleared first because a bootloader may enter the
; program with any page selected; the jump then lands in page 0.
        org     0x0000
        clrf    PCLATH
        goto    Main

; Interrupt vector. No interrupt is ever enabled; should one fire all the
; same, it returns at once.
        org     0x0004
        retfie

Main:
        ; Set the latch before turning the pin into an output so that the LED
        ; does not flash when the pin starts driving.
        banksel PORTB
        bcf     PORTB, 0
        banksel TRISB
        bcf     TRISB ^ 0x80, 0        ; RB0 is the LED; TRISB lives in bank 1
        banksel PORTB

Blink:
        movlw   b'00000001'
        xorwf   PORTB, f
        call    Delay
        goto    Blink

; About 0.51 s at 20 MHz (0.2 us an instruction cycle): the inner loop takes
; 767 cycles, the middle one 197,375 per pass of the outer one, and 13 outer
; passes together with the call and the return make 2,565,932 cycles.
Delay:
        movlw   13
        movwf   outer
DelayOuter:
        clrf    middle
DelayMiddle:
        clrf    inner
DelayInner:
        decfsz  inner, f
        goto    DelayInner
        decfsz  middle, f
        goto    DelayMiddle
        decfsz  outer, f
        goto    DelayOuter
        return

        end
