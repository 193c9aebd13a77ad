/* A model of FairMutex's lock word (platform/os/src/fairMutex.cpp) for the spin model checker,
   three threads that lock and unlock for ever. It checks, over every reachable state: one holder
   at a time; the parked count equal to the waiters registered; whenever the lock is free with
   waiters registered, one of them awake or a wake on its way (no lost wake-up); the hand-off
   flags only while the lock is held with waiters parked; no state where every thread is stuck.
   Keep it in step with the lock when the lock's transitions change.
     apt-get install spin
     spin -a tests/os/fairMutexModel.pml && gcc -O2 -DSAFETY -o pan pan.c && ./pan -m10000000
   ("errors: 0", about 71 000 states, a second). */
/* State machine of the lock word: locked, woken, handOff, starving, parked count.
   Time is abstracted: a spin may end at any step, a waiter may count as starved or young at
   any decision, a timed sleep may end at any moment; a futex wake wakes any one sleeper. */
#define N 3
#define LOCKED 1
#define WOKEN 2
#define HANDOFF 4
#define STARVING 8
#define SPIN 16
#define ONE 32
#define parked(w) ((w) >> 5)

byte word = 0;
bool asleep[N];
bool reg[N];
byte pending = 0;
byte incs = 0;

inline futexWake() {
  if
  :: asleep[0] -> asleep[0] = false
  :: asleep[1] -> asleep[1] = false
  :: asleep[2] -> asleep[2] = false
  :: else -> skip
  fi
}

proctype P(byte id) {
  byte cur, nxt, sleepOn;
  bool starved, duringHO, timed, wake;
  do
  :: /* lock */
     if
     :: atomic { word == 0 -> word = LOCKED }
        goto cs
     :: atomic { word != 0 -> skip }
     fi;
     reg[id] = false;
spin:
     do
     :: atomic { (word & LOCKED) == 0 ->
          if
          :: reg[id] -> word = ((word | LOCKED) - ONE) & ~(WOKEN | SPIN); reg[id] = false
          :: else -> word = (word | LOCKED) & ~SPIN
          fi }
        goto cs
     :: atomic { reg[id] && (word & HANDOFF) != 0 ->
          nxt = (word & ~(HANDOFF | WOKEN | SPIN)) - ONE;
          if
          :: parked(nxt) == 0 -> nxt = nxt & ~STARVING
          :: parked(nxt) != 0 -> nxt = nxt & ~STARVING   /* a young taker */
          :: parked(nxt) != 0 -> skip                     /* an old taker */
          fi;
          word = nxt; reg[id] = false; nxt = 0 }
        goto cs
     :: atomic { (word & LOCKED) != 0 && (word & SPIN) == 0 -> word = word | SPIN }
     :: break  /* the spin's time is up */
     od;
     /* park */
     if :: starved = true :: starved = false fi;
     atomic {
       cur = word;
       if
       :: (cur & LOCKED) == 0 || (reg[id] && (cur & HANDOFF) != 0) -> cur = 0; starved = false; goto spin
       :: else ->
          if
          :: starved && reg[id] && (cur & STARVING) == 0 ->
             word = cur | STARVING; cur = 0; starved = false; goto spin
          :: else ->
             duringHO = (cur & HANDOFF) != 0;
             nxt = cur;
             if :: !reg[id] -> nxt = nxt + ONE :: else -> skip fi;
             if :: !duringHO -> nxt = nxt & ~WOKEN :: else -> skip fi;
             if :: starved -> nxt = nxt | STARVING :: else -> skip fi;
             nxt = nxt & ~SPIN;
             word = nxt; reg[id] = true; sleepOn = nxt;
             timed = duringHO || !starved; cur = 0; nxt = 0; duringHO = false; starved = false
          fi
       fi
     }
     /* futexWait */
     atomic { if :: word == sleepOn -> asleep[id] = true :: else -> skip fi; sleepOn = 0 }
     if
     :: atomic { !asleep[id] -> timed = false }
     :: atomic { timed && asleep[id] -> asleep[id] = false; timed = false }
     fi;
     goto spin;
cs:
     incs++;
     assert(incs == 1);
     incs--;
     /* unlock */
     atomic {
       wake = false;
       if
       :: word == LOCKED -> word = 0
       :: else ->
          cur = word;
          if
          :: (cur & STARVING) != 0 && parked(cur) > 0 ->
             word = cur | HANDOFF | WOKEN; wake = (cur & WOKEN) == 0
          :: else ->
             nxt = cur & ~(LOCKED | STARVING);
             wake = parked(cur) > 0 && (cur & WOKEN) == 0;
             if :: wake -> nxt = nxt | WOKEN :: else -> skip fi;
             word = nxt
          fi
       fi;
       if :: wake -> pending++ :: else -> skip fi;
       cur = 0; nxt = 0
     }
     if
     :: wake -> atomic { futexWake(); pending--; wake = false }
     :: else -> skip
     fi
  od
}

/* Whenever the lock is free while waiters are registered, one of them is awake (or a wake
   is on its way); starving only while locked with waiters; handOff only in starving. */
active proctype invariants() {
  atomic {
    ( ((word & LOCKED) == 0 && parked(word) > 0 &&
        !((reg[0] && !asleep[0]) || (reg[1] && !asleep[1]) || (reg[2] && !asleep[2])) && pending == 0)
     || ((word & STARVING) != 0 && ((word & LOCKED) == 0 || parked(word) == 0))
     || ((word & HANDOFF) != 0 && ((word & LOCKED) == 0 || (word & STARVING) == 0))
     || (parked(word) != (reg[0] + reg[1] + reg[2])) )
    -> assert(false)
  }
}

init {
  atomic { run P(0); run P(1); run P(2) }
}
