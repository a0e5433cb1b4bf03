package app

class Repo : Base(), Store {
  val cache: Map<String, Int> = load()

  companion object {
    fun create(): Repo = Repo()
  }

  fun run() {
    val r = object : Runnable {
      override fun run() {}
    }
    val o = object {
      fun hidden() {}
    }
  }
}

val top by lazy { compute() }
