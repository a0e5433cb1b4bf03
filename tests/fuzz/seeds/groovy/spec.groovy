import spock.lang.Specification
import spock.lang.Unroll

@Unroll
class StackSpec extends Specification {
  def stack = new Stack()

  def setup() { stack.clear() }

  def "push adds an element"() {
    when: stack.push(1)
    then: stack.size() == 1
  }

  def 'pop on empty throws'() {
    when: stack.pop()
    then: thrown(EmptyStackException)
  }
}
